import qrcode from 'qrcode-generator';
import { useEffect, useRef } from 'preact/hooks';

const sidePx = 180;
const quietModules = 4;

// Whole pixels per module keep the modules sharp; the leftover joins the quiet zone.
export function QrCode({ text }: { text: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const qr = qrcode(0, 'M');
    qr.addData(text, 'Byte');
    qr.make();
    const count = qr.getModuleCount();
    const cell = Math.max(1, Math.floor(sidePx / (count + 2 * quietModules)));
    const offset = Math.floor((sidePx - cell * count) / 2);
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, sidePx, sidePx);
    ctx.fillStyle = '#000000';
    for (let r = 0; r < count; r++) {
      for (let c = 0; c < count; c++) {
        if (qr.isDark(r, c)) ctx.fillRect(offset + c * cell, offset + r * cell, cell, cell);
      }
    }
  }, [text]);
  return <canvas ref={ref} class="qr" width={sidePx} height={sidePx} aria-label="QR" />;
}
