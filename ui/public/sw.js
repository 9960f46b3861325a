// Wendle's service worker: makes the page installable and shows petitions as notifications.
// It caches nothing: a stale copy of the live village would mislead.

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

// Every request goes to the network; some browsers offer installation only with a fetch handler.
self.addEventListener('fetch', () => {});

function pushData(event) {
  if (!event.data) return {};
  try {
    const value = event.data.json();
    if (value == null) return {};
    return typeof value === 'object' ? value : { body: String(value) };
  } catch {
    return { body: event.data.text() };
  }
}

self.addEventListener('push', (event) => {
  const data = pushData(event);
  event.waitUntil(
    self.registration.showNotification(data.title || 'Wendle', {
      body: data.body || 'Something needs you.',
      tag: data.tag || 'tolvet',
      renotify: true,
      icon: '/icons/icon-192.png',
      badge: '/icons/icon-192.png',
      data: { url: data.url || '/?panel=petitions' },
    }),
  );
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const url = (event.notification.data && event.notification.data.url) || '/';
  event.waitUntil(
    (async () => {
      const origin = self.location.origin;
      let panel = 'petitions';
      try {
        panel = new URL(url, origin).searchParams.get('panel') || 'petitions';
      } catch {
        /* an address that does not parse opens the petitions */
      }
      const pages = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
      for (const page of pages) {
        if (new URL(page.url).origin === origin) {
          await page.focus();
          page.postMessage({ open: panel });
          return;
        }
      }
      await self.clients.openWindow(url);
    })(),
  );
});
