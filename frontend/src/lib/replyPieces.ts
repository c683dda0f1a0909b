// A large reply put together from the pieces the program sends it in: the
// skeleton (the reply with its largest array emptied), the path to that
// array, then runs of its elements, each parsed in its own turn of the
// page's loop so no single parse holds the page.
export class ReplyAssembly {
  private readonly root: unknown;
  private readonly target: unknown[];

  constructor(pathJson: string, skeletonText: string) {
    const path: unknown = JSON.parse(pathJson);
    if (!Array.isArray(path)) throw new Error(`reply pieces: the path ${pathJson} is not a list of steps`);
    this.root = JSON.parse(skeletonText);
    let at: unknown = this.root;
    for (const step of path) {
      if (typeof step === 'number' && Array.isArray(at) && Number.isInteger(step) && step >= 0 && step < at.length) {
        at = at[step];
      } else if (
        typeof step === 'string' &&
        typeof at === 'object' &&
        at !== null &&
        !Array.isArray(at) &&
        Object.prototype.hasOwnProperty.call(at, step)
      ) {
        at = (at as Record<string, unknown>)[step];
      } else {
        throw new Error(`reply pieces: the path ${pathJson} does not lead into the reply`);
      }
    }
    if (!Array.isArray(at)) throw new Error(`reply pieces: the path ${pathJson} does not lead to an array`);
    this.target = at;
  }

  add(pieceText: string): void {
    const piece: unknown = JSON.parse(pieceText);
    if (!Array.isArray(piece)) throw new Error('reply pieces: a piece is not an array');
    // A plain loop: a spread of 100k elements would overflow the call's
    // argument limit.
    const target = this.target;
    for (let i = 0; i < piece.length; i++) target.push(piece[i]);
  }

  done(): unknown {
    return this.root;
  }
}
