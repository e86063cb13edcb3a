import { useState } from 'react';
import type { Region } from '../api/manifest.ts';
import type { ScaledRegion } from './fitText.ts';
import { useGuardedEffect } from './load.ts';

export type ImageLoad = { kind: 'loading' } | { kind: 'failed' } | { kind: 'ok'; img: HTMLImageElement };

/** A picture for a canvas; a picture that cannot load says so, so the screen can go on without it. */
export function useImage(src: string): ImageLoad {
  const [load, setLoad] = useState<{ src: string; state: ImageLoad }>({ src, state: { kind: 'loading' } });
  useGuardedEffect(
    (keep) => {
      const i = new Image();
      i.onload = keep(() => setLoad({ src, state: { kind: 'ok', img: i } }));
      i.onerror = keep(() => setLoad({ src, state: { kind: 'failed' } }));
      i.src = src;
      return () => {
        i.onload = null;
        i.onerror = null;
      };
    },
    [src],
  );
  // A new source is loading until its own answer arrives.
  return load.src === src ? load.state : { kind: 'loading' };
}

export function scaleRegion(r: Region, sx: number, sy: number): ScaledRegion {
  return { x: r.x * sx, y: r.y * sy, width: r.width * sx, height: r.height * sy };
}
