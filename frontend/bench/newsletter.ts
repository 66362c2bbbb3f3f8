// Newsletter markup as mailers write it, of a chosen size: layout tables with
// inline styles and backgrounds, images with sizes, tracked links, tracking
// pixels, a style block and quoted text. Deterministic.

const WORDS = ["offer", "today", "caf&eacute;", "news", "the", "update", "members", "week", "read", "more", "&amp;", "spring", "sale", "event", "tickets", "join"];

export function newsletter(size: number, seed = 7): string {
  let a = seed >>> 0;
  const rand = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const word = () => WORDS[Math.floor(rand() * WORDS.length)];
  let s =
    "<html><head><style>td{font-family:Arial} .btn{color:#fff}</style></head><body>" +
    '<table width="100%" cellpadding="0" cellspacing="0" border="0" style="background:#f4f4f4 url(https://cdn.example.com/bg.png)"><tr><td>';
  let n = 0;
  while (s.length < size) {
    s +=
      '<table align="center" width="600" style="max-width:600px;background:#ffffff" role="presentation">' +
      '<tr><td class="hero" style="padding:20px 30px;font-size:16px;line-height:24px;color:#333333">';
    s += `<img src="https://cdn.example.com/img/banner-${n}.png" width="600" height="200" alt="Banner" style="display:block;border:0">`;
    s += '<h2 style="margin:0 0 10px">';
    for (let w = 0; w < 5; w++) s += word() + " ";
    s += '</h2><p class="MsoNormal" style="margin:0 0 12px">';
    for (let w = 0; w < 60; w++) {
      s += word() + (w % 13 === 12 ? "<br>" : " ");
      if (w % 20 === 7) s += `<b>${word()}</b> <span style="color:#e00">${word()}</span> `;
    }
    s +=
      `</p><a href="https://click.example.com/track?u=abc123&amp;id=${n}&amp;url=https%3A%2F%2Fshop.example.com%2Fitem" class="btn" target="_blank" ` +
      'style="background:#0070c9;padding:10px 20px;border-radius:4px">Read more &rarr;</a>' +
      `<img src="https://t.example.com/open.gif?id=${n}" width="1" height="1" alt=""></td></tr></table>\n`;
    if (n % 10 === 9) s += `<blockquote>${"quoted text ".repeat(40)}</blockquote>`;
    n++;
  }
  return s + "</td></tr></table></body></html>";
}
