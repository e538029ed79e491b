// One place on the screen whose button changes meaning (Export becomes Cancel and back).

/** How long after a click, or after the button changed, another click there is taken as a slip. */
export const CLICK_GUARD_MS = 700;

/**
 * Refuses a click that comes within `ms` of the last one it accepted or of the moment the
 * button in that place changed, so a double click or a click aimed at the old button does
 * nothing instead of the new button's action.
 */
export class ClickGuard {
  private quietUntil = -Infinity;
  constructor(private readonly ms = CLICK_GUARD_MS) {}

  /** The button in this place now does something else. */
  changed(now: number): void {
    this.quietUntil = Math.max(this.quietUntil, now + this.ms);
  }

  /** True when a click at `now` is to be acted on. */
  accept(now: number): boolean {
    if (now < this.quietUntil) return false;
    this.quietUntil = now + this.ms;
    return true;
  }
}
