import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Region } from '../api/manifest.ts';
import { drawName, fitImage } from '../shared/fitText.ts';
import { scaleRegion, useImage } from '../shared/productImage.ts';

// Where the frame cannot be measured (no layout), the picture keeps its former size.
const FALLBACK_BOX = { width: 800, height: 600 };

/** The space an element offers, followed as the layout changes. */
function useBox(): [React.RefObject<HTMLDivElement | null>, { width: number; height: number }] {
  const ref = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState(FALLBACK_BOX);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) setBox({ width: el.clientWidth, height: el.clientHeight });
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, box];
}

/**
 * The product image as large as the screen allows, with the customer's name laid into its region
 * and a breathing highlight; a tap anywhere on it edits the name. The picture is drawn again only
 * when the name, the picture or the space changes; the highlight breathes in CSS.
 */
export function Preview({ src, region, name, onEdit }: {
  src: string;
  region: Region | undefined;
  name: string;
  onEdit: () => void;
}) {
  const load = useImage(src);
  const img = load.kind === 'ok' ? load.img : null;
  const canvas = useRef<HTMLCanvasElement>(null);
  const [frame, box] = useBox();
  const [fontPx, setFontPx] = useState(16);
  const size = useMemo(
    () => (img ? fitImage(img.naturalWidth, img.naturalHeight, box.width, box.height) : null),
    [img, box.width, box.height],
  );
  const scaled = useMemo(() => {
    if (!img || !size || !region) return null;
    return scaleRegion(region, size.width / img.naturalWidth, size.height / img.naturalHeight);
  }, [img, size, region]);

  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (!ctx || !img || !size) return;
    ctx.clearRect(0, 0, size.width, size.height);
    ctx.drawImage(img, 0, 0, size.width, size.height);
    if (scaled) setFontPx(drawName(ctx, name, scaled, region?.color ?? 'black', 16));
  }, [img, size, scaled, name, region]);

  // Without its picture the product still shows and can be ordered; there is just no preview.
  if (load.kind === 'failed') return null;
  return (
    <div className="preview-frame" ref={frame}>
      {!img || !size ? (
        <div className="preview preview--loading">Loading product...</div>
      ) : (
        <button
          type="button"
          className="preview"
          style={{ width: size.width, height: size.height }}
          onClick={onEdit}
          aria-label="Edit your name"
        >
          <canvas
            ref={canvas}
            width={Math.round(size.width)}
            height={Math.round(size.height)}
            data-region={scaled ? JSON.stringify(scaled) : undefined}
            data-src={src}
            data-font-px={fontPx}
            data-name={name}
            aria-label="personalisation preview"
          />
          {scaled && (
            <span
              className="preview__highlight"
              style={{ left: scaled.x, top: scaled.y, width: scaled.width, height: scaled.height }}
            />
          )}
        </button>
      )}
    </div>
  );
}
