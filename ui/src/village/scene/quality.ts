// How much the view draws: less on a small device and on a renderer without a graphics card, where
// a full frame (large shadow map, post effects, high pixel ratio) takes seconds.

import { isSoftwareRenderer, SMALL_DEVICE } from './device';

// The name of the renderer WebGL draws with, from a throwaway context that is released at once;
// empty when WebGL or the renderer's name is unavailable.
export function rendererName(): string {
  if (typeof document === 'undefined') return '';
  try {
    const canvas = document.createElement('canvas');
    const gl = (canvas.getContext('webgl2') ?? canvas.getContext('webgl')) as WebGLRenderingContext | null;
    if (!gl) return '';
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return name;
  } catch {
    return '';
  }
}

export const SOFTWARE_RENDERER = isSoftwareRenderer(rendererName());

// Draw as on a small device: no post effects, a 1024 shadow map, fewer sun beams.
export const DRAW_SMALL = SMALL_DEVICE || SOFTWARE_RENDERER;

// Pixel ratio range for the canvas: 1 on a software renderer.
export const PIXEL_RATIO: number | [number, number] = SOFTWARE_RENDERER ? 1 : SMALL_DEVICE ? [1, 1.5] : [1, 2];

// Grass tufts drawn per settlement on a software renderer, where the full field's vertices alone
// take most of a frame: the first ones of the field, which lie scattered over all of it.
export const SOFTWARE_TUFTS = 3500;
