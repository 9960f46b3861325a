import {
  NOT_APPROVABLE_TEXT,
  WEB_AFTER_READ_WARNING,
  approvable,
  commandFolder,
  commandText,
  refusedLine,
  splitFirstLine,
  webAfterReadLead,
  webAfterReadValue,
  type Petition,
} from './petitions';

// Where a held command will run, under the command.
export function CommandFolder({ p }: { p: Petition }) {
  const where = commandFolder(p);
  return where ? <div className="petition-where">{where}</div> : null;
}

// What an approval also lets a refused command see, under where it runs.
export function RefusedPaths({ p }: { p: Petition }) {
  const line = refusedLine(p);
  return line ? <div className="petition-where petition-refused">{line}</div> : null;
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
