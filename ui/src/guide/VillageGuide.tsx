// The village guide: seven steps in full, three in the short form a new user sees once. It reads
// the live snapshot, so the landmark step names exactly what is still missing.

import { useEffect, useState, type ReactNode } from 'react';
import { useStore } from '../store/store';
import type { Snapshot } from '../store/types';
import { landmarkPlan, stockSentence, villageHolds, workshopChain, type GuideWorld } from './guidePlan';
import { goodsText, materialsOf, recipesOf, stockOf, thingsOf, villageOf } from '../shop/shop';
import { needsAi } from '../connect/connect';
import { OPEN, send } from '../common/events';
import { closeGuide, typeDemoPrompt } from './guide';

interface Step {
  title: string;
  body: ReactNode;
}

export function guideWorld(snap: Snapshot): GuideWorld {
  const here = snap.current_tolvet;
  const village = villageOf(snap.villages, here);
  return {
    stock: stockOf(snap.stock, here),
    materials: materialsOf(snap.materials),
    catalog: thingsOf(snap.catalog),
    built: (snap.built ?? []).filter((b) => b.tolvet_id === here),
    recipes: recipesOf(snap.recipes),
    era: village?.era ?? 1,
    nextLandmark: village?.next_landmark ?? null,
    paid: village?.landmarks ?? {},
    agents: snap.agents.filter((a) => a.tolvet_id === here),
  };
}

const Note = ({ children }: { children: ReactNode }) => <p className="guide-note">{children}</p>;

// The first page says who lives in this village.
const meetTheMayor = (w: GuideWorld): Step => ({
  title: 'Meet the Mayor',
  body: (
    <>
      <p>{villageHolds(w)}</p>
      <p>When a task needs a specialist, the Mayor suggests one and waits for your approval. Their cottage is free; upgrades are earned through real work.</p>
      <Note>This is a guided introduction, not a task sent to your village.</Note>
    </>
  ),
});

function landmarkStep(w: GuideWorld): Step {
  const landmark = w.nextLandmark ? w.catalog.find((c) => c.id === w.nextLandmark) : undefined;
  if (!landmark) {
    return { title: 'Your village is complete', body: <p>Every landmark stands. Keep building, decorating and trading.</p> };
  }
  const plan = landmarkPlan(w);
  return {
    title: `Next for you: the ${landmark.name}`,
    body: (
      <>
        <p>
          It needs {goodsText(landmark.cost, w)}.{' '}
          {plan.length === 0 ? 'You have everything: open the Shop and build it.' : "Here's what's missing, in order:"}
        </p>
        {plan.length > 0 && (
          <ol className="guide-plan">
            {plan.map((s) => <li key={s}>{s}</li>)}
          </ol>
        )}
        <Note>{landmark.does}</Note>
      </>
    ),
  };
}

export function fullSteps(w: GuideWorld): Step[] {
  const chain = workshopChain(w);
  return [
    meetTheMayor(w),
    {
      title: 'Work brings in raw goods',
      body: (
        <>
          <p>Your village grows from your agents' work. Nothing is bought with real money.</p>
          <ul className="guide-goods">
            <li><b>Hay</b> · one for every finished turn and every message to the Mayor.</li>
            <li><b>Logs</b> · the woodcutter fells a coppice tree every 10 finished turns (4 logs), and every library note brings one.</li>
            <li><b>Stone</b> · the Quarry gives one every 3 finished turns, once it's built.</li>
            <li>
              <b>Wheat</b> · the Grain Patch plants and harvests on its own: 2 wheat every 6 finished turns. In the Shop you can give a space to meadow grass (hay) or flax (for cloth) instead.
            </li>
          </ul>
          <Note>{stockSentence(w)}</Note>
        </>
      ),
    },
    {
      title: 'Workshops turn them into better goods',
      body: (
        <>
          <p>
            Raw goods go into a workshop and come out as something more useful. Build the workshop once, then press <b>Make</b> under <i>Workshops</i> in the Shop whenever you like.
          </p>
          <div className="guide-chain">
            {chain.map((row) => (
              <div key={row.recipe.id} className={row.built ? 'guide-chain-row built' : 'guide-chain-row'}>
                <div>
                  {row.takes} → <b>{row.gives}</b>
                </div>
                <div className="guide-chain-at">{row.workshop} {row.built ? '· built' : '· not built yet'}</div>
              </div>
            ))}
          </div>
          <Note>So one log through the Carpenter's Bench makes two planks.</Note>
        </>
      ),
    },
    {
      title: 'Goods pay for buildings and landmarks',
      body: (
        <>
          <p>Every building, item and decoration in the Shop lists what it costs. Buildings add new things to make or gather: the Quarry gives stone, the Flour Mill makes flour.</p>
          <p>
            Each era ends with a <b>landmark</b>. You can pay into it a little at a time, and finishing it opens the next era with new buildings. First comes the <b>Meeting Hall</b>, then the Market Square, the Lighthouse and the Castle Keep.
          </p>
          <Note>
            <b>Coins</b>, earned from work completed on a cheaper model, buy fixed-price village cosmetics. They never replace construction materials.
          </Note>
        </>
      ),
    },
    landmarkStep(w),
    {
      title: 'Try a labelled demo',
      body: (
        <>
          <p>This demo only fills in a sample prompt; it does not send anything until you press the Mayor's send button.</p>
          <button className="btn small" onClick={typeDemoPrompt}>Put the demo prompt in the Mayor chat</button>
          <Note>You can close this guide and change or erase it first.</Note>
        </>
      ),
    },
    {
      title: "Set up your provider when you're ready",
      body: (
        <>
          <p>
            Open <b>Settings</b> to sign in to Claude, ChatGPT or Gemini, or add an API key. Set a daily budget and computer-access permissions there too.
          </p>
          <Note>Nothing is charged or granted access until you choose it.</Note>
        </>
      ),
    },
  ];
}

export function shortSteps(w: GuideWorld, aiNeeded: boolean): Step[] {
  const landmark = w.nextLandmark ? w.catalog.find((c) => c.id === w.nextLandmark) : undefined;
  const third: Step = aiNeeded
    ? {
        title: 'Connect an AI to begin',
        body: (
          <>
            <p>The Mayor needs an AI to think with. Sign in with the Claude, ChatGPT or Gemini plan you already have, or add an API key.</p>
            <button className="btn small" onClick={() => send(OPEN, 'settings')}>Open Settings → Accounts</button>
          </>
        ),
      }
    : {
        title: 'Try it',
        body: (
          <>
            <p>Ask the Mayor anything, the way you would in ChatGPT or Claude. Or start with an example; it isn't sent until you press send.</p>
            <button className="btn small" onClick={typeDemoPrompt}>Put an example in the Mayor chat</button>
          </>
        ),
      };
  return [
    meetTheMayor(w),
    {
      title: 'Your work builds the village',
      body: (
        <>
          <p>
            Every task your agents finish brings in goods: hay, logs, stone and wheat. In the Shop, goods build workshops and buildings, and each era ends with a landmark
            {landmark && <>, first the <b>{landmark.name}</b></>}. Nothing is bought with real money.
          </p>
          <Note>The Shop folds away at the bottom left of the village. For the whole story, open its ? and then the full village guide.</Note>
        </>
      ),
    },
    third,
  ];
}

export function VillageGuide() {
  const open = useStore((s) => s.tutorialOpen);
  const short = useStore((s) => s.tutorialShort);
  const snap = useStore((s) => s.snap);
  const [step, setStep] = useState(0);
  useEffect(() => {
    if (open) setStep(0);
  }, [open, short]);
  if (!open || !snap) return null;
  const w = guideWorld(snap);
  const steps = short ? shortSteps(w, needsAi(snap)) : fullSteps(w);
  const at = Math.min(step, steps.length - 1);
  const last = at === steps.length - 1;
  const current = steps[at];
  return (
    <div className="veil guide-veil" onMouseDown={(e) => e.target === e.currentTarget && closeGuide()}>
      <div className="modal guide" role="dialog" aria-label="How your village works">
        <div className="guide-count">{at + 1} of {steps.length}</div>
        <div className="guide-title">{current.title}</div>
        <div className="guide-body">{current.body}</div>
        <div className="modal-actions guide-actions">
          <button className="link" onClick={closeGuide}>{last ? 'Close' : 'Skip'}</button>
          <span className="spacer" />
          {at > 0 && <button className="btn" onClick={() => setStep(at - 1)}>Back</button>}
          <button className="btn green" onClick={() => (last ? closeGuide() : setStep(at + 1))}>{last ? 'Got it' : 'Next'}</button>
        </div>
      </div>
    </div>
  );
}
