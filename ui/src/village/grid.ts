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

  // True when some point lies strictly within d of (x, z).
  within(x: number, z: number, d: number): boolean {
    const c = this.size;
    const d2 = d * d;
    const i0 = Math.floor((x - d) / c), i1 = Math.floor((x + d) / c);
    const j0 = Math.floor((z - d) / c), j1 = Math.floor((z + d) / c);
    for (let i = i0; i <= i1; i++) {
      for (let j = j0; j <= j1; j++) {
        const list = this.cells.get(this.key(i, j));
        if (!list) continue;
        for (let k = 0; k < list.length; k += 2) {
          const dx = list[k] - x, dz = list[k + 1] - z;
          if (dx * dx + dz * dz < d2) return true;
        }
      }
    }
    return false;
  }

  // The distance to the nearest point when it is below `cap`, else `cap`.
  nearest(x: number, z: number, cap: number): number {
    const c = this.size;
    let best = cap * cap;
    const i0 = Math.floor((x - cap) / c), i1 = Math.floor((x + cap) / c);
    const j0 = Math.floor((z - cap) / c), j1 = Math.floor((z + cap) / c);
    for (let i = i0; i <= i1; i++) {
      for (let j = j0; j <= j1; j++) {
        const list = this.cells.get(this.key(i, j));
        if (!list) continue;
        for (let k = 0; k < list.length; k += 2) {
          const dx = list[k] - x, dz = list[k + 1] - z;
          const q = dx * dx + dz * dz;
          if (q < best) best = q;
        }
      }
    }
    return Math.sqrt(best);
  }
}
