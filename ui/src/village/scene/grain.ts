// Surface grain for every lit standard material of the page: a world-space value noise varies each
// surface's colour and roughness a little, the village's colour grade makes colours a touch richer,
// and four patterns (roof shingles, stone courses, plaster, wood rings) are switched on per material
// by a define. Installed once, before any scene compiles its shaders.

import { ShaderLib } from 'three';

export const GRAIN_FLAGS = ['WENDLE_SHINGLES', 'WENDLE_STONE', 'WENDLE_PLASTER', 'WENDLE_WOOD'] as const;
export type GrainFlag = (typeof GRAIN_FLAGS)[number];

// Material defines for a surface: <meshStandardMaterial defines={surface.stone} />.
export const surface = {
  roof: { WENDLE_SHINGLES: '' },
  stone: { WENDLE_STONE: '' },
  plaster: { WENDLE_PLASTER: '' },
  wood: { WENDLE_WOOD: '' },
} as const;

const MARK = '// wendle grain';

const VERTEX_PARS = `${MARK}
varying vec3 vWendleWorld;`;

const VERTEX_MAIN = `
{
  vec4 wendleWorld = vec4( transformed, 1.0 );
#ifdef USE_BATCHING
  wendleWorld = batchingMatrix * wendleWorld;
#endif
#ifdef USE_INSTANCING
  wendleWorld = instanceMatrix * wendleWorld;
#endif
  vWendleWorld = ( modelMatrix * wendleWorld ).xyz;
}`;

const FRAGMENT_PARS = `${MARK}
varying vec3 vWendleWorld;
float wendleHash( vec3 p ) {
  vec3 q = fract( p * 0.3183099 + 0.1 ) * 17.0;
  return fract( q.x * q.y * q.z * ( q.x + q.y + q.z ) );
}
float wendleNoise( vec3 p ) {
  vec3 i = floor( p );
  vec3 f = fract( p );
  vec3 w = f * f * ( 3.0 - 2.0 * f );
  return mix(
    mix( mix( wendleHash( i ), wendleHash( i + vec3( 1.0, 0.0, 0.0 ) ), w.x ),
         mix( wendleHash( i + vec3( 0.0, 1.0, 0.0 ) ), wendleHash( i + vec3( 1.0, 1.0, 0.0 ) ), w.x ), w.y ),
    mix( mix( wendleHash( i + vec3( 0.0, 0.0, 1.0 ) ), wendleHash( i + vec3( 1.0, 0.0, 1.0 ) ), w.x ),
         mix( wendleHash( i + vec3( 0.0, 1.0, 1.0 ) ), wendleHash( i + vec3( 1.0, 1.0, 1.0 ) ), w.x ), w.y ),
    w.z );
}`;

const FRAGMENT_COLOUR = `
float wendleGrain;
{
  vec3 p = vWendleWorld;
  wendleGrain = 0.5 * wendleNoise( 1.3 * p ) + 0.3 * wendleNoise( 5.5 * p ) + 0.2 * wendleNoise( 21.0 * p );
  diffuseColor.rgb *= mix( 0.82, 1.1, wendleGrain );
#ifdef WENDLE_SHINGLES
  {
    float row = 3.4 * p.y;
    float column = 2.3 * ( p.x + p.z ) + 0.5 * floor( row );
    float edge = smoothstep( 0.0, 0.14, fract( row ) ) * smoothstep( 0.0, 0.07, fract( column ) );
    diffuseColor.rgb *= mix( 0.55, 1.0, edge ) * mix( 0.86, 1.1, wendleHash( vec3( floor( column ), floor( row ), 3.0 ) ) );
  }
#endif
#ifdef WENDLE_STONE
  {
    float row = 3.0 * p.y;
    float column = 1.4 * ( p.x + p.z ) + 0.5 * floor( row );
    float edge = smoothstep( 0.0, 0.08, fract( row ) ) * smoothstep( 0.0, 0.05, fract( column ) ) * smoothstep( 1.0, 0.94, fract( column ) );
    diffuseColor.rgb *= mix( 0.6, 1.0, edge ) * mix( 0.84, 1.12, wendleHash( vec3( floor( column ), floor( row ), 7.0 ) ) );
  }
#endif
#ifdef WENDLE_PLASTER
  diffuseColor.rgb *= mix( 0.88, 1.04, wendleNoise( p * vec3( 0.9, 2.6, 0.9 ) ) );
#endif
#ifdef WENDLE_WOOD
  {
    float ring = sin( 34.0 * ( p.x + p.z ) + 7.0 * wendleNoise( p * vec3( 3.0, 0.4, 3.0 ) ) );
    diffuseColor.rgb *= mix( 0.84, 1.06, 0.5 * ring + 0.5 );
  }
#endif
  float wendleLuma = dot( diffuseColor.rgb, vec3( 0.2126, 0.7152, 0.0722 ) );
  diffuseColor.rgb = pow( max( vec3( wendleLuma ) + ( diffuseColor.rgb - vec3( wendleLuma ) ) * 1.28, vec3( 0.0 ) ), vec3( 1.06 ) );
}`;

const FRAGMENT_ROUGHNESS = `
roughnessFactor = clamp( roughnessFactor * mix( 0.86, 1.08, wendleGrain ), 0.04, 1.0 );`;

function patchVertex(src: string): string {
  return src
    .replace('#include <common>', `#include <common>\n${VERTEX_PARS}`)
    .replace('#include <worldpos_vertex>', `#include <worldpos_vertex>${VERTEX_MAIN}`);
}

function patchFragment(src: string): string {
  return src
    .replace('#include <common>', `#include <common>\n${FRAGMENT_PARS}`)
    .replace('#include <color_fragment>', `#include <color_fragment>${FRAGMENT_COLOUR}`)
    .replace('#include <roughnessmap_fragment>', `#include <roughnessmap_fragment>${FRAGMENT_ROUGHNESS}`);
}

// Adds the grain to the shading code of the standard and physical materials. Safe to call again:
// a second call changes nothing.
export function installSurfaceGrain(): void {
  for (const lib of [ShaderLib.standard, ShaderLib.physical]) {
    if (lib.fragmentShader.includes(MARK)) continue;
    lib.vertexShader = patchVertex(lib.vertexShader);
    lib.fragmentShader = patchFragment(lib.fragmentShader);
  }
}

// The same noise in plain numbers, for checking the shader's arithmetic.
export function wendleHash(x: number, y: number, z: number): number {
  const fr = (v: number) => v - Math.floor(v);
  const qx = fr(x * 0.3183099 + 0.1) * 17, qy = fr(y * 0.3183099 + 0.1) * 17, qz = fr(z * 0.3183099 + 0.1) * 17;
  return fr(qx * qy * qz * (qx + qy + qz));
}

export function wendleNoise(x: number, y: number, z: number): number {
  const ix = Math.floor(x), iy = Math.floor(y), iz = Math.floor(z);
  const fx = x - ix, fy = y - iy, fz = z - iz;
  const w = (f: number) => f * f * (3 - 2 * f);
  const wx = w(fx), wy = w(fy), wz = w(fz);
  const mix = (a: number, b: number, t: number) => a + (b - a) * t;
  const h = (a: number, b: number, c: number) => wendleHash(ix + a, iy + b, iz + c);
  return mix(
    mix(mix(h(0, 0, 0), h(1, 0, 0), wx), mix(h(0, 1, 0), h(1, 1, 0), wx), wy),
    mix(mix(h(0, 0, 1), h(1, 0, 1), wx), mix(h(0, 1, 1), h(1, 1, 1), wx), wy),
    wz,
  );
}
