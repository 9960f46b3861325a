// The maker's cloud service on 127.0.0.1 for the browser tests, playing one friend's village,
// "Brook": friend codes, the friends list with its offers, trade offers and their endings, the door
// (visit requests and notes), the visitors' books, live visits and the village link. The test drives
// Brook's side through the returned object. Every request is recorded as "METHOD /path".

import { createServer } from 'node:http';

export const HOME_CODE = 'WNDL-FR-HOME01';
export const BROOK_CODE = 'WNDL-FR-BROOK1';

export async function startFakeCloud() {
  const state = {
    code: HOME_CODE,
    codes: 0,
    friends: [],
    offers: [],
    nextOffer: 1,
    visits: [],
    book: [],
    brookBook: [{ id: 1, from: 'Mill End', text: 'Lovely mill.', at: '2026-05-30T10:00:00Z', approved: true }],
    live: [],
    frame: { time_of_day: 'day', villagers: [] },
    brookOnline: true,
    shareUrl: null,
    requests: [],
  };
  const brook = { id: 'brook', name: 'Brook' };
  const brookVillage = () => ({
    village: { name: 'Brook', era: 2, cottages: 3, festival: 'harbour_fair', built: { inn: 1, meeting_hall: 1 }, finds: 2 },
    guestbook: state.brookBook,
  });

  const route = (method, path, body) => {
    let m;
    if (method === 'POST' && path === '/v1/join') return [200, { mac_id: 'mac-1', secret: 'secret-1' }];
    if (method === 'POST' && path === '/v1/friends/code') {
      if (body?.new) state.code = `WNDL-FR-HOME${String(++state.codes).padStart(2, '0')}`;
      return [200, { code: state.code }];
    }
    if (method === 'POST' && path === '/v1/friends/add') {
      if (body?.code !== BROOK_CODE) return [404, { error: "that code isn't anyone's" }];
      if (!state.friends.some((f) => f.id === brook.id)) state.friends.push({ ...brook });
      return [200, { ...brook }];
    }
    if (method === 'GET' && path === '/v1/friends') return [200, { friends: state.friends, offers: state.offers }];
    if (method === 'DELETE' && (m = /^\/v1\/friends\/([\w-]+)$/.exec(path))) {
      state.friends = state.friends.filter((f) => f.id !== m[1]);
      return [200, {}];
    }
    if (method === 'GET' && path === '/v1/friends/brook/village') return [200, brookVillage()];
    if (method === 'POST' && path === '/v1/friends/brook/visit') return [200, { asked: true }];
    if (method === 'POST' && path === '/v1/friends/brook/live') return [200, { online: state.brookOnline, frame: state.frame }];
    if (method === 'POST' && path === '/v1/friends/brook/guestbook') {
      state.brookBook.unshift({ id: state.brookBook.length + 1, from: 'Upper Ford', text: body.text, at: '2026-06-01T12:00:00Z', approved: true });
      return [200, {}];
    }
    if (method === 'POST' && path === '/v1/trade/offers') {
      const friend = state.friends.find((f) => f.id === body.to);
      if (!friend) return [404, { error: 'no such friend at the service' }];
      const offer = { id: state.nextOffer++, mine: true, status: 'open', with: friend.name, give: body.give, want: body.want };
      if (body.project) offer.project = body.project;
      state.offers.push(offer);
      return [200, { id: offer.id }];
    }
    if (method === 'POST' && (m = /^\/v1\/trade\/offers\/(\d+)\/(accept|cancel|decline|done)$/.exec(path))) {
      const offer = state.offers.find((o) => o.id === Number(m[1]));
      if (!offer) return [404, { error: 'no such offer' }];
      if (m[2] === 'done') {
        state.offers = state.offers.filter((o) => o !== offer);
        return [200, {}];
      }
      if (offer.status !== 'open') return [409, { error: 'that offer is closed' }];
      offer.status = { accept: 'accepted', cancel: 'cancelled', decline: 'declined' }[m[2]];
      // Brook's own offers leave the list once answered; ours stay until we report them done.
      if (!offer.mine) state.offers = state.offers.filter((o) => o !== offer);
      return [200, offer.project ? { project: offer.project } : {}];
    }
    if (method === 'GET' && path === '/v1/visits') return [200, { requests: state.visits }];
    if (method === 'POST' && (m = /^\/v1\/visits\/(\d+)\/(approve|decline)$/.exec(path))) {
      state.visits = state.visits.filter((v) => v.id !== Number(m[1]));
      return [200, {}];
    }
    if (method === 'GET' && path === '/v1/guestbook') return [200, { guestbook: state.book }];
    if (method === 'POST' && (m = /^\/v1\/guestbook\/(\d+)\/(approve|decline)$/.exec(path))) {
      const id = Number(m[1]);
      if (m[2] === 'approve') state.book = state.book.map((n) => (n.id === id ? { ...n, approved: true } : n));
      else state.book = state.book.filter((n) => n.id !== id);
      return [200, {}];
    }
    if (method === 'POST' && path === '/v1/live') return [200, { visitors: state.live }];
    if (method === 'POST' && path === '/v1/village/share') {
      state.shareUrl = 'https://wendle.app/v/upper-ford';
      return [200, { url: state.shareUrl }];
    }
    if (method === 'DELETE' && path === '/v1/village/share') return [200, {}];
    return [200, {}];
  };

  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      state.requests.push({ route: `${req.method} ${path}`, body, auth: req.headers.authorization ?? null });
      const [status, answer] = route(req.method, path, body);
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    state,
    routes: () => state.requests.map((r) => r.route),
    // Brook's side.
    offerFromBrook(give, want) {
      const offer = { id: state.nextOffer++, mine: false, status: 'open', with: 'Brook', give, want };
      state.offers.push(offer);
      return offer.id;
    },
    endOurOffer(id, status) {
      const offer = state.offers.find((o) => o.id === id && o.mine);
      if (!offer) throw new Error(`no offer ${id} of ours`);
      offer.status = status;
    },
    ourOffers: () => state.offers.filter((o) => o.mine),
    knock(from) {
      state.visits.push({ id: state.visits.length + 10, from });
    },
    leaveNote(from, text) {
      state.book.push({ id: state.book.length + 20, from, text, at: '2026-06-01T11:00:00Z', approved: false });
    },
    watch(names) {
      state.live = names.map((name) => ({ name }));
    },
    setFrame(frame) {
      state.frame = frame;
    },
    stop: () => new Promise((r) => {
      server.close(r);
      server.closeAllConnections();
    }),
  };
}
