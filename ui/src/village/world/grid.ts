// A uniform grid over points of the x–z plane, for "is any point within d" and nearest-distance
// questions that would otherwise scan every road point.

export class PointGrid {
  private cells = new Map<number, number[]>();
  readonly size: number;

  constructor(points: ReadonlyArray<{ x: number; z: number }>, cell = 16) {
    this.size = cell;
    for (const p of points) {
      const k = this.key(Math.floor(p.x / cell), Math.floor(p.z / cell));
      let list = this.cells.get(k);
      if (!list) this.cells.set(k, (list = []));
      list.push(p.x, p.z);
    }
  }

  get empty(): boolean {
    return this.cells.size === 0;
  }

  private key(i: number, j: number): number {
    return (i + 32768) * 65536 + (j + 32768);
  }

  // Calls `seen` with the squared distance of every point in the cells within r of (x, z), until
  // `seen` answers true.
  private walk(x: number, z: number, r: number, seen: (q: number) => boolean): void {
    const c = this.size;
    const i0 = Math.floor((x - r) / c), i1 = Math.floor((x + r) / c);
    const j0 = Math.floor((z - r) / c), j1 = Math.floor((z + r) / c);
    for (let i = i0; i <= i1; i++) {
      for (let j = j0; j <= j1; j++) {
        const list = this.cells.get(this.key(i, j));
        if (!list) continue;
        for (let k = 0; k < list.length; k += 2) {
          const dx = list[k] - x, dz = list[k + 1] - z;
          if (seen(dx * dx + dz * dz)) return;
        }
      }
    }
  }

  // True when some point lies strictly within d of (x, z).
  within(x: number, z: number, d: number): boolean {
    const d2 = d * d;
    let found = false;
    this.walk(x, z, d, (q) => (found = q < d2));
    return found;
  }

  // The distance to the nearest point when it is below `cap`, else `cap`.
  nearest(x: number, z: number, cap: number): number {
    let best = cap * cap;
    this.walk(x, z, cap, (q) => {
      if (q < best) best = q;
      return false;
    });
    return Math.sqrt(best);
  }
}
