// Each area of the page's state has a context of its own, so a change re-renders only what shows it.
import { createContext, type Context } from 'preact';
import { useContext } from 'preact/hooks';

/** A context and its reader; the reader throws outside the app's provider. */
export function areaContext<T>(name: string): [Context<T | null>, () => T] {
  const context = createContext<T | null>(null);
  const read = () => {
    const value = useContext(context);
    if (value === null) throw new Error(`${name} outside the app`);
    return value;
  };
  return [context, read];
}
