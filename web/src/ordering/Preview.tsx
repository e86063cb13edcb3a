import { useEffect, useMemo, useRef } from 'react';
import type { Region } from '../api/types.ts';
import { drawName, fitImage, type ScaledRegion } from '../shared/fitText.ts';
import { scaleRegion, useImage } from '../shared/productImage.ts';

const BOX_W = 800;
const BOX_H = 600;
const HIGHLIGHT = '#FF6B00';

function roundRect(ctx: CanvasRenderingContext2D, r: ScaledRegion, radius: number) {
  ctx.beginPath();
  ctx.roundRect(r.x, r.y, r.width, r.height, radius);
}

/** The product image with the customer's name laid into its region and a breathing highlight. */
export function Preview({ src, region, name, onEdit }: {
  src: string;
  region: Region | undefined;
  name: string;
  onEdit: () => void;
}) {
  const load = useImage(src);
  const img = load.kind === 'ok' ? load.img : null;
  const canvas = useRef<HTMLCanvasElement>(null);
  const size = useMemo(() => (img ? fitImage(img.naturalWidth, img.naturalHeight, BOX_W, BOX_H) : null), [img]);
  const scaled = useMemo(() => {
    if (!img || !size || !region) return null;
    return scaleRegion(region, size.width / img.naturalWidth, size.height / img.naturalHeight);
  }, [img, size, region]);

  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (!ctx || !img || !size) return;
    let frame = 0;
    const draw = (t: number) => {
      ctx.clearRect(0, 0, size.width, size.height);
      ctx.drawImage(img, 0, 0, size.width, size.height);
      if (scaled) {
        const d = Math.sin((t / 600) * Math.PI);
        const cx = scaled.x + scaled.width / 2;
        const cy = scaled.y + scaled.height / 2;
        const s = 1 + 0.015 * d;
        ctx.save();
        ctx.translate(cx, cy);
        ctx.scale(s, s);
        ctx.translate(-cx, -cy);
        ctx.globalAlpha = 0.75 + 0.25 * d;
        ctx.strokeStyle = HIGHLIGHT;
        ctx.lineWidth = 6 + 2 * d;
        ctx.shadowColor = `rgba(255, 107, 0, ${0.8 + 0.2 * d})`;
        ctx.shadowBlur = 22 + 8 * d;
        roundRect(ctx, scaled, 8);
        ctx.stroke();
        ctx.restore();
        drawName(ctx, name, scaled, region?.color ?? 'black', 16);
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [img, size, scaled, name, region]);

  // Without its picture the product still shows and can be ordered; there is just no preview.
  if (load.kind === 'failed') return null;
  if (!img || !size) {
    return <div className="preview preview--loading" style={{ width: BOX_W, height: BOX_H }}>Loading product...</div>;
  }
  const tap = (e: React.MouseEvent<HTMLCanvasElement>) => {
    if (!scaled) return;
    const box = e.currentTarget.getBoundingClientRect();
    const x = ((e.clientX - box.left) * size.width) / box.width;
    const y = ((e.clientY - box.top) * size.height) / box.height;
    if (x >= scaled.x && x <= scaled.x + scaled.width && y >= scaled.y && y <= scaled.y + scaled.height) onEdit();
  };
  return (
    <canvas
      ref={canvas}
      className="preview"
      width={size.width}
      height={size.height}
      onClick={tap}
      data-region={scaled ? JSON.stringify(scaled) : undefined}
      data-src={src}
      aria-label="personalisation preview"
    />
  );
}
