#include "pages.hpp"

std::string_view iconSvg() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#1f6feb"/><path d="M3 12h2V7H3zm4 0h2V4H7zm4 0h2V9h-2z" fill="#fff"/></svg>)";
}

std::string_view styleSheet() {
  return R"(:root{--bg:#fff;--fg:#1b1f24;--muted:#57606a;--line:#d0d7de;--band:#ddf4ff;--accent:#0969da;--better:#1a7f37;--worse:#cf222e;--warnbg:#fff8c5;--warnline:#bf8700;--s0:#0969da;--s1:#bf3989;--s2:#1a7f37;--s3:#bc4c00;--s4:#8250df;--s5:#0a7e8c;--s6:#9a6700;--s7:#57606a}
@media (prefers-color-scheme:dark){:root{--bg:#0d1117;--fg:#e6edf3;--muted:#9198a1;--line:#3d444d;--band:#12324f;--accent:#4493f8;--better:#3fb950;--worse:#f85149;--warnbg:#3b2e05;--warnline:#d29922;--s0:#4493f8;--s1:#db61a2;--s2:#3fb950;--s3:#db6d28;--s4:#a371f7;--s5:#39c5cf;--s6:#d29922;--s7:#9198a1}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
a{color:var(--accent)}
header.top{padding:.6rem 1rem;border-bottom:1px solid var(--line)}
header.top .brand{font-weight:600;text-decoration:none}
main{max-width:72rem;margin:0 auto;padding:1rem}
h1{font-size:1.6rem;margin:.3rem 0;overflow-wrap:anywhere}
h2{font-size:1.2rem;margin:1.4rem 0 .5rem}
.sub{color:var(--muted);margin-top:0;overflow-wrap:anywhere}
.links{display:flex;flex-wrap:wrap;gap:.6rem 1.2rem;align-items:center;margin:.6rem 0}
.inline{display:inline-flex;flex-wrap:wrap;gap:.4rem;align-items:center}
.help{color:var(--muted);font-size:.85rem}
input,select,button{font:inherit;color:inherit;background:var(--bg);border:1px solid var(--line);border-radius:4px;padding:.2rem .4rem;max-width:100%}
button{cursor:pointer}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;margin:.4rem 0 1rem;min-width:100%}
caption{text-align:left;font-weight:600;padding:.3rem 0}
th,td{border-bottom:1px solid var(--line);padding:.3rem .5rem;text-align:left;vertical-align:middle;overflow-wrap:anywhere}
th{font-weight:600}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.missing{color:var(--muted);font-style:italic}
.rank{font-size:.9rem}
table.kv th{width:12rem;color:var(--muted);font-weight:500}
.warnings{background:var(--warnbg);border-left:4px solid var(--warnline);padding:.2rem 1rem;margin:1rem 0}
.warnings li{overflow-wrap:anywhere}
td.warn{background:var(--warnbg);font-size:.85rem}
.better{color:var(--better);font-weight:600}
.worse{color:var(--worse);font-weight:600}
.same{color:var(--muted)}
tr.differs th .mark{color:var(--worse);font-weight:600}
tr.differs td{background:var(--warnbg)}
th.group{background:transparent;font-size:1.05rem;padding-top:1rem}
.baseline{font-size:.8rem;color:var(--muted);text-transform:uppercase}
.when{font-size:.8rem;color:var(--muted);font-weight:400}
.fleet{border:1px solid var(--line);border-radius:6px;padding:0 1rem;margin:1rem 0}
.filters{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:end;margin:1rem 0}
.filters label{display:flex;flex-direction:column;font-size:.85rem;color:var(--muted)}
.pages{display:flex;gap:1.2rem;align-items:center;margin:1rem 0}
ul.plain{margin:0;padding-left:1rem}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,20rem),1fr));gap:1rem}
figure{margin:0 0 1rem}
figcaption{color:var(--muted);font-size:.85rem}
svg.chart{max-width:100%;height:auto;display:block}
.chartcell{min-width:12rem}
svg .axis{stroke:var(--muted);stroke-width:1}
svg .band{fill:var(--band)}
svg .tick{stroke:var(--muted);stroke-width:1.5}
svg .tick.median{stroke:var(--fg);stroke-width:2.5}
svg .value{fill:var(--accent);stroke:var(--accent);stroke-width:2}
svg text{fill:var(--muted);font-size:11px}
svg .group{fill:var(--fg);font-weight:600;font-size:12px}
svg .series{fill:var(--fg)}
svg .trend{fill:none;stroke:var(--accent);stroke-width:1.5}
svg .point{fill:var(--accent)}
svg .point.regression{fill:var(--worse);stroke:var(--bg);stroke-width:1.5}
svg a:focus .point{stroke:var(--fg);stroke-width:2}
svg .bar.s0{fill:var(--s0)}svg .bar.s1{fill:var(--s1)}svg .bar.s2{fill:var(--s2)}svg .bar.s3{fill:var(--s3)}
svg .bar.s4{fill:var(--s4)}svg .bar.s5{fill:var(--s5)}svg .bar.s6{fill:var(--s6)}svg .bar.s7{fill:var(--s7)}
.vh{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
@media (max-width:40rem){main{padding:.6rem}table.kv th{width:auto}.chartcell{min-width:9rem}}
)";
}
