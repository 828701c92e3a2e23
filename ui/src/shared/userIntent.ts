// Screens other than Home that end the session (the update's installer) say
// so here, so that the root view does not take the end for a drop to repair.

type Listener = () => void;

const listeners = new Set<Listener>();

/** Announces that the user's own action is about to end the session. */
export function announceUserDisconnect(): void {
  for (const fn of [...listeners]) fn();
}

/** Subscribes to those announcements; the returned function ends the subscription. */
export function onUserDisconnect(fn: Listener): () => void {
  const entry: Listener = () => fn();
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}
