// The portrait view's arithmetic: fixed camera poses, the fitter's distance and glide, and the
// fixed pieces of the special subjects.

export const PORTRAIT_FOV = 30;
export const PORTRAIT_START: [number, number, number] = [9, 7, 11];
export const FIT_MARGIN = 1.35;
export const FIT_SECONDS = 1;

export const PORTRAIT_POSES: Record<string, { at: [number, number, number]; look: [number, number, number] }> = {
  lighthouse: { at: [21, 13, 26], look: [0, 6.2, 0] },
  grain_patch: { at: [6.2, 4.6, 8.4], look: [0, 0.35, 0] },
};

// The camera's distance from the box's centre: the largest side over 2 atan(π × fov / 360), kept
// whole on a narrow canvas, times the margin.
export function fitDistance(largestSide: number, aspect: number, fov = PORTRAIT_FOV, margin = FIT_MARGIN): number {
  const d = largestSide / (2 * Math.atan((Math.PI * fov) / 360));
  return margin * Math.max(d, d / aspect);
}

// The glide's blend at w (0..1 of its second); the camera is set exactly once w reaches 1.
export function glideWeight(w: number): number {
  if (w >= 1) return 1;
  const x = Math.max(0, w);
  return 1 - Math.exp(-5 * x) + 0.007 * x;
}

export const LIBRARY_NOTES = [
  { x: -0.75, y: 1.78, tilt: 0.06 },
  { x: 0, y: 1.74, tilt: -0.08 },
  { x: 0.75, y: 1.8, tilt: 0.1 },
  { x: -0.72, y: 1.33, tilt: -0.05 },
  { x: 0.05, y: 1.3, tilt: 0.07 },
  { x: 0.74, y: 1.36, tilt: -0.1 },
];

export const COPPICE_TREES = [
  { x: -2.4, z: -1.2, s: 1.4 },
  { x: 0, z: -2.2, s: 1.6 },
  { x: 2.3, z: -0.9, s: 1.35 },
  { x: -1.2, z: 1.3, s: 1.5 },
  { x: 1.4, z: 1.6, s: 0.55 },
];

export const QUILT_COLOURS = ['#b5532f', '#e6d9b8', '#3e5f8a', '#c9902c', '#6f8a4a', '#8a3527', '#e6d9b8'];

// The patch in column c and row r of the quilt (6 × 5), front or back.
export function quiltColour(c: number, r: number, back: boolean): string {
  return QUILT_COLOURS[(3 * c + 2 * r + 1 + (back ? 4 : 0)) % 7];
}

// The decorations a portrait shows as they stand on the green.
export const PORTRAIT_DECORATIONS = ['bench', 'lantern_post', 'flower_wheelbarrow', 'grain_border', 'rope_fence', 'stone_path', 'village_banner', 'handcart'];

// The kinds with a subject of their own besides the building models and decorations.
export const SPECIAL_SUBJECTS = [
  'library',
  'coppice',
  'grain_patch',
  'bunting',
  'feather_cushions',
  'village_charter',
  'keepsake_quilt',
  'shell_garden',
  'mayors_cottage',
  'dock',
  'pier_extension',
  'barrel',
  'sail',
  'fishing_net',
  'rowing_skiff',
  'coastal_sailboat',
  'founding_boat',
];

// The kind the address asks for, or null when the page is not a portrait.
export function portraitKind(search: string): string | null {
  const p = new URLSearchParams(search);
  return p.has('portrait') ? (p.get('portrait') ?? '') : null;
}
