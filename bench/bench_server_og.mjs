// The comparison card server of bench_server.sh: @vercel/og 0.11 on Node,
// one worker process per core (cluster), drawing a card like vellora-card's
// default one: the same size, texts, font and avatar.
//   node bench_server_og.mjs PORT WORKERS FONT.ttf AVATAR.png
import cluster from 'node:cluster';
import http from 'node:http';
import fs from 'node:fs';

const [port, workers, fontFile, avatarFile] = process.argv.slice(2);

if (cluster.isPrimary) {
  for (let i = 0; i < Number(workers); ++i) cluster.fork();
  cluster.on('exit', () => process.exit(1));
} else {
  const { ImageResponse } = await import('@vercel/og');
  const font = fs.readFileSync(fontFile);
  const avatar = 'data:image/png;base64,' + fs.readFileSync(avatarFile).toString('base64');
  const el = (type, style, children, more = {}) => ({ type, props: { style, children, ...more } });
  const text = (top, left, size, color, value) =>
    el('div', { position: 'absolute', top, left, fontSize: size, color, whiteSpace: 'nowrap' }, value);
  const card = () =>
    el('div', {
      display: 'flex', position: 'relative', width: 345, height: 88, background: 'white',
      border: '1px solid #fce9a0', borderRadius: 8, fontFamily: 'Song', overflow: 'hidden',
    }, [
      el('div', { position: 'absolute', top: 0, left: 0, width: 345, height: 57, background: '#f7f7f7' }),
      el('img', { position: 'absolute', top: 5, left: 5, width: 47, height: 47, borderRadius: 5,
                  border: '1px solid #0099ff' }, undefined, { src: avatar, width: 47, height: 47 }),
      text(5, 57, 15, 'black', 'QENTO'),
      text(24, 57, 12, '#0000ff', '人生总是起起伏伏，曲曲折折，但是未来终究是好的！'),
      text(40, 57, 12, '#808080', '6 May 2026 07:08:09'),
      el('div', { position: 'absolute', top: 62, left: 10, width: 325, fontSize: 13,
                  display: 'flex', flexDirection: 'column' },
         [el('div', {}, '欢迎大家访问我的博客'), el('div', {}, 'https://blog.example.com/qento')]),
    ]);
  http.createServer(async (request, response) => {
    if (!request.url.startsWith('/card')) {
      response.writeHead(request.url === '/healthz' ? 200 : 404).end('ok\n');
      return;
    }
    try {
      const image = new ImageResponse(card(), {
        width: 345, height: 88,
        fonts: [{ name: 'Song', data: font, weight: 400, style: 'normal' }],
      });
      const body = Buffer.from(await image.arrayBuffer());
      response.writeHead(200, { 'Content-Type': 'image/png' }).end(body);
    } catch (e) {
      response.writeHead(500).end(String(e) + '\n');
    }
  }).listen(Number(port), '127.0.0.1');
}
