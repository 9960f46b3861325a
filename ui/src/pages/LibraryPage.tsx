import { useEffect, useState } from 'react';
import { request } from '../client/client';
import { formatStamp } from '../store/format';
import { mayorOf, useStore } from '../store/store';
import { emptyLibraryText, noteByline, noteCut, SEARCH_DELAY_MS, type LibraryNote } from './pages';

// The settlement's notice board, searched 120 ms after the last change. Titles, bodies, tags and
// authors come from agents and are shown as text only.
export function LibraryPage({ inInspector = false }: { inInspector?: boolean }) {
  const version = useStore((s) => s.libraryVersion);
  const current = useStore((s) => s.snap?.current_tolvet);
  const town = useStore((s) => s.snap?.tolvets.find((t) => t.id === s.snap?.current_tolvet)?.name ?? '');
  const count = useStore((s) => s.snap?.library_count);
  const [query, setQuery] = useState('');
  const [notes, setNotes] = useState<LibraryNote[] | null>(null);
  const [openId, setOpenId] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      request<LibraryNote[]>({ op: 'library', query }).then((r) => {
        if (live && Array.isArray(r)) setNotes(r);
      }, () => {});
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, version, current]);

  const n = typeof count === 'number' ? count : (notes?.length ?? 0);
  return (
    <div className={inInspector ? 'library inspector' : 'page library'} data-page="library">
      <div className={inInspector ? 'library-inner' : 'page-inner'}>
        {inInspector && (
          <div className="insp-head library-head">
            <div className="insp-title">
              <span className="insp-slug">THE LIBRARY</span>
              <span className="muted">{n} notes</span>
              <span className="gap" />
              <button className="btn small" onClick={() => {
                const m = mayorOf(useStore.getState().snap);
                if (m) useStore.getState().select(m.id);
              }}>WENDLE</button>
            </div>
            <div className="insp-role">
              The notice board of {town}. Any agent may file a note here and any agent may search it; the bookkeeper
              answers questions from it so nobody has to read it all.
            </div>
          </div>
        )}
        <input type="search" className="library-search" aria-label="Search the library" placeholder="Search the library"
          value={query} onChange={(e) => setQuery(e.target.value)} />
        {notes && notes.length === 0 && <div className="page-empty">{emptyLibraryText(query)}</div>}
        <div className="notes-list">
          {(notes ?? []).map((note) => {
            const open = openId === note.id;
            return (
              <div key={note.id} className={open ? 'lib-note open' : 'lib-note'} role="button" tabIndex={0}
                onClick={() => setOpenId(open ? null : note.id)}
                onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && setOpenId(open ? null : note.id)}>
                <div className="lib-note-head">
                  <span className="lib-note-title">#{note.id} {note.title}</span>
                  <span className="muted">{formatStamp(note.created_at)}</span>
                </div>
                <div className="lib-note-by muted">{noteByline(note)}</div>
                <div className="lib-note-body">{open ? note.body : noteCut(note.body)}</div>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
