import { useState } from 'react';
import {
  NOT_APPROVABLE_TEXT,
  WEB_AFTER_READ_WARNING,
  alwaysNote,
  approvable,
  changedParts,
  commandFolder,
  commandText,
  listSeparator,
  refusedParts,
  splitFirstLine,
  webAfterReadLead,
  webAfterReadValue,
  writtenParts,
  type Petition,
  type Shown,
} from './petitions';

// A text of a petition that a file name or an agent's words make (a path, a reason): isolated from
// the direction of the line around it, left to right, with its acting characters escaped; one cut
// for its length shows the whole of it on hover and when pressed.
export function ShownText({ shown, className }: { shown: Shown; className?: string }) {
  const [whole, setWhole] = useState(false);
  const classes = ['petition-shown', className, shown.cut ? 'cut' : null].filter(Boolean).join(' ');
  if (!shown.cut) {
    return (
      <bdi dir="ltr" className={classes}>
        {shown.text}
      </bdi>
    );
  }
  const toggle = () => setWhole((w) => !w);
  return (
    <bdi
      dir="ltr"
      className={classes}
      title={shown.whole}
      role="button"
      tabIndex={0}
      aria-expanded={whole}
      onClick={toggle}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          toggle();
        }
      }}
    >
      {whole ? shown.whole : shown.text}
    </bdi>
  );
}

// Where a held command will run, under the command.
export function CommandFolder({ p }: { p: Petition }) {
  const where = commandFolder(p);
  return where ? <div className="petition-where">{where}</div> : null;
}

// What an approval also lets a refused command see, under where it runs: each path on its own.
export function RefusedPaths({ p }: { p: Petition }) {
  return <PathsLine parts={refusedParts(p)} className="petition-refused" />;
}

// What a command stopped partway had already changed, and that an approval runs it again.
export function ChangedPaths({ p }: { p: Petition }) {
  return <PathsLine parts={changedParts(p)} className="petition-changed" />;
}

// What a write card's file would hold, each part under its label.
export function WrittenText({ p }: { p: Petition }) {
  const parts = writtenParts(p);
  if (parts.length === 0) return null;
  return (
    <>
      {parts.map((part, i) => (
        <div key={i} className="petition-written">
          <div className="petition-where">{part.label}</div>
          {part.shown.whole !== '' && (
            <pre className="petition-block mono">
              <ShownText shown={part.shown} />
            </pre>
          )}
        </div>
      ))}
    </>
  );
}

function PathsLine({ parts, className }: { parts: ReturnType<typeof refusedParts>; className: string }) {
  if (!parts) return null;
  return (
    <div className={`petition-where ${className}`}>
      {parts.lead}
      {parts.paths.map((path, i) => (
        <span key={i}>
          {listSeparator(i, parts.paths.length)}
          <ShownText shown={path} className="petition-path" />
        </span>
      ))}
      {parts.tail}
    </div>
  );
}

// What the folder rule the card offers leaves to its runs all the same, under what the command changed.
export function AlwaysNote({ p }: { p: Petition }) {
  const note = alwaysNote(p);
  return note ? (
    <div className="petition-where petition-history">
      <ShownText shown={note} />
    </div>
  ) : null;
}

// The request of a petition: a command and where it runs, a write, an address going online, or
// plain text.
export function PetitionRequest({ p }: { p: Petition }) {
  if (p.kind === 'sandbox') {
    return (
      <>
        <code className="petition-command mono">{commandText(p)}</code>
        <CommandFolder p={p} />
        <RefusedPaths p={p} />
        <ChangedPaths p={p} />
        <AlwaysNote p={p} />
        <WrittenText p={p} />
        {!approvable(p) && <div className="petition-warn petition-unapprovable">{NOT_APPROVABLE_TEXT}</div>}
      </>
    );
  }
  if (p.kind === 'connector_write') {
    const [first, rest] = splitFirstLine(p.ask);
    return (
      <>
        <div className="petition-text">{first}</div>
        {rest && <pre className="petition-block mono">{rest}</pre>}
      </>
    );
  }
  if (p.kind === 'web_after_read') {
    return (
      <>
        <div className="petition-text">{webAfterReadLead(p)}</div>
        <pre className="petition-block mono">{webAfterReadValue(p)}</pre>
        <div className="petition-warn">{WEB_AFTER_READ_WARNING}</div>
      </>
    );
  }
  return <div className="petition-text">{p.ask}</div>;
}
