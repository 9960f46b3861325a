// The help page: a searchable field guide of seven cards.

import { useState } from 'react';
import { openVillageGuide } from './guide';
import { NO_LANTERN, helpMatches } from './help';

export function HelpPanel() {
  const [query, setQuery] = useState('');
  const cards = helpMatches(query);
  return (
    <div className="page help-panel" data-page="help" role="region" aria-label="Wendle help">
      <div className="page-inner">
        <div className="label">FIELD GUIDE</div>
        <h2 className="help-heading">Help by lamplight</h2>
        <p className="help-lead">A short answer for the thing in front of you. The Mayor keeps the longer story in the field guide.</p>
        <input
          className="help-search"
          type="search"
          aria-label="Search Wendle help"
          placeholder="Search projects, phone, recovery…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        {cards.length === 0 ? (
          <p className="help-none">{NO_LANTERN}</p>
        ) : (
          cards.map((card) => (
            <div key={card.title} className="help-card">
              <div className="help-card-title">{card.title}</div>
              <p className="help-card-body">{card.body}</p>
              {card.action && (
                <button className="link" onClick={openVillageGuide}>{card.action.label}</button>
              )}
            </div>
          ))
        )}
      </div>
    </div>
  );
}
