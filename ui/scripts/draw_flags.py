#!/usr/bin/env python3
# Draws the page's own flag set, square 64x64 SVGs, into the folder given
# (public/flags). Simple shapes only: the set stays small (well under 30 KB),
# is served from the page's own origin, and codes without a drawing fall back
# to the badge's letters. Run: python3 scripts/draw_flags.py public/flags
import math, os, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
S = 64
def svg(body):
    return f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">{body}</svg>\n'
def r(x,y,w,h,c): 
    f = lambda v: ('%g' % round(v,2))
    return f'<rect x="{f(x)}" y="{f(y)}" width="{f(w)}" height="{f(h)}" fill="{c}"/>'
def bg(c): return f'<rect width="64" height="64" fill="{c}"/>'
def hs(cols, weights=None):
    weights = weights or [1]*len(cols)
    tot = sum(weights); y = 0; b = ''
    for c, w in zip(cols, weights):
        h = S*w/tot; b += r(0, y, 64, h+0.5 if c!=cols[-1] else h, c); y += h
    return b
def vs(cols, weights=None):
    weights = weights or [1]*len(cols)
    tot = sum(weights); x = 0; b = ''
    for c, w in zip(cols, weights):
        wd = S*w/tot; b += r(x, 0, wd+0.5, 64, c); x += wd
    return b
def circle(cx,cy,rad,c,extra=''): return f'<circle cx="{cx:g}" cy="{cy:g}" r="{rad:g}" fill="{c}"{extra}/>'
def star(cx,cy,R,c,rot=-90,ratio=0.382):
    pts=[]
    for i in range(10):
        rr = R if i%2==0 else R*ratio
        a = math.radians(rot + i*36)
        pts.append(f'{cx+rr*math.cos(a):.1f},{cy+rr*math.sin(a):.1f}')
    return f'<polygon points="{" ".join(pts)}" fill="{c}"/>'
def nordic(b, c1, c2=None):
    s = bg(b) + r(18,0,14,64,c1) + r(0,25,64,14,c1)
    if c2: s += r(21,0,8,64,c2) + r(0,28,64,8,c2)
    return s
def union(x=0,y=0,sc=1.0):
    g = (f'<g transform="translate({x} {y}) scale({sc})">' if (x or y or sc!=1) else '<g>')
    g += bg('#012169')
    g += '<path d="M0 0L64 64M64 0L0 64" stroke="#fff" stroke-width="13"/>'
    g += '<path d="M0 0L64 64M64 0L0 64" stroke="#c8102e" stroke-width="4"/>'
    g += r(0,24,64,16,'#fff') + r(24,0,16,64,'#fff') + r(0,27,64,10,'#c8102e') + r(27,0,10,64,'#c8102e')
    return g + '</g>'
F = {}
F['NL'] = hs(['#ae1c28','#fff','#21468b'])
F['DE'] = hs(['#000','#dd0000','#ffce00'])
F['RU'] = hs(['#fff','#0039a6','#d52b1e'])
F['AT'] = hs(['#ed2939','#fff','#ed2939'])
F['HU'] = hs(['#ce2939','#fff','#477050'])
F['BG'] = hs(['#fff','#00966e','#d62612'])
F['LT'] = hs(['#fdb913','#006a44','#c1272d'])
F['EE'] = hs(['#0072ce','#000','#fff'])
F['LU'] = hs(['#ed2939','#fff','#00a1de'])
F['AM'] = hs(['#d90012','#0033a0','#f2a800'])
F['CO'] = hs(['#fcd116','#003893','#ce1126'],[2,1,1])
F['ES'] = hs(['#aa151b','#f1bf00','#aa151b'],[1,2,1])
F['LV'] = hs(['#9e3039','#fff','#9e3039'],[2,1,2])
F['UA'] = hs(['#0057b7','#ffd700'])
F['PL'] = hs(['#fff','#dc143c'])
F['ID'] = hs(['#ce1126','#fff'])
F['AR'] = hs(['#74acdf','#fff','#74acdf']) + circle(32,32,6,'#f6b40e')
F['IN'] = hs(['#ff9933','#fff','#138808']) + circle(32,32,7,'none',' stroke="#000080" stroke-width="2"') + circle(32,32,1.5,'#000080')
F['TH'] = hs(['#a51931','#f4f5f8','#2d2a4a','#f4f5f8','#a51931'],[1,1,2,1,1])
F['FR'] = vs(['#002395','#fff','#ed2939'])
F['IT'] = vs(['#009246','#fff','#ce2b37'])
F['IE'] = vs(['#169b62','#fff','#ff883e'])
F['BE'] = vs(['#000','#fdda24','#ef3340'])
F['RO'] = vs(['#002b7f','#fcd116','#ce1126'])
F['NG'] = vs(['#008751','#fff','#008751'])
F['PE'] = vs(['#d91023','#fff','#d91023'])
F['MX'] = vs(['#006847','#fff','#ce1126']) + circle(32,32,6,'#8c5a2b')
F['PT'] = vs(['#006600','#ff0000'],[2,3]) + circle(25.6,32,10,'#ffcc00') + circle(25.6,32,6,'#fff') + circle(25.6,32,4.5,'#ff0000')
F['CA'] = vs(['#d52b1e','#fff','#d52b1e'],[1,2,1]) + '<path d="M32 14l3 6 4-2-1 10 5-5 1 3 5-1-2 6 2 1-10 8 1 4-7-1v8h-2v-8l-7 1 1-4-10-8 2-1-2-6 5 1 1-3 5 5-1-10 4 2z" fill="#d52b1e"/>'
F['SE'] = nordic('#006aa7','#fecc00')
F['FI'] = nordic('#fff','#003580')
F['DK'] = nordic('#c8102e','#fff')
F['NO'] = nordic('#ba0c2f','#fff','#00205b')
F['IS'] = nordic('#02529c','#fff','#dc1e35')
F['CH'] = bg('#da291c') + r(26,13,12,38,'#fff') + r(13,26,38,12,'#fff')
F['GE'] = bg('#fff') + r(27,0,10,64,'#ff0000') + r(0,27,64,10,'#ff0000') + ''.join(r(cx-1.5,cy-5,3,10,'#ff0000')+r(cx-5,cy-1.5,10,3,'#ff0000') for cx,cy in [(13,13),(51,13),(13,51),(51,51)])
F['GB'] = union()
F['GR'] = hs(['#0d5eaf','#fff']*4+['#0d5eaf']) + r(0,0,35.6,35.6,'#0d5eaf') + r(14.2,0,7.1,35.6,'#fff') + r(0,14.2,35.6,7.1,'#fff')
F['US'] = hs(['#b22234','#fff']*6+['#b22234']) + r(0,0,30,34.5,'#3c3b6e') + ''.join(circle(4+ i*5.5, 4+j*6.5, 1.3,'#fff') for i in range(5) for j in range(5))
F['JP'] = bg('#fff') + circle(32,32,14,'#bc002d')
F['BD'] = bg('#006a4e') + circle(28,32,15,'#f42a41')
F['KR'] = bg('#fff') + '<path d="M20 32a12 12 0 0 1 24 0z" fill="#cd2e3a"/><path d="M20 32a12 12 0 0 0 24 0z" fill="#0047a0"/>' + circle(26,32,6,'#cd2e3a') + circle(38,32,6,'#0047a0') + ''.join(f'<path d="{d}" stroke="#000" stroke-width="3"/>' for d in ['M6 14l8-8','M50 6l8 8','M6 50l8 8','M50 58l8-8'])
F['BR'] = bg('#009c3b') + '<path d="M32 8L60 32 32 56 4 32z" fill="#ffdf00"/>' + circle(32,32,12,'#002776')
F['TR'] = bg('#e30a17') + circle(26,32,13,'#fff') + circle(29.5,32,10.4,'#e30a17') + star(42,32,6,'#fff',rot=180)
F['SG'] = hs(['#ef3340','#fff']) + circle(16,16,8,'#fff') + circle(19,16,7.5,'#ef3340') + ''.join(star(x,y,2,'#fff') for x,y in [(25,10),(21,14),(29,14),(22.5,20),(27.5,20)])
F['CZ'] = hs(['#fff','#d7141a']) + '<path d="M0 0L32 32 0 64z" fill="#11457e"/>'
F['PH'] = hs(['#0038a8','#ce1126']) + '<path d="M0 0L36 32 0 64z" fill="#fff"/>' + circle(12,32,5,'#fcd116')
F['AU'] = bg('#012169') + union(0,0,0.5) + star(16,48,7,'#fff') + ''.join(star(x,y,3,'#fff') for x,y in [(48,12),(40,28),(56,26),(48,52)])
F['NZ'] = bg('#012169') + union(0,0,0.5) + ''.join(star(x,y,3.5,'#cc142b') for x,y in [(48,14),(40,30),(56,28),(48,52)])
F['TW'] = bg('#fe0000') + r(0,0,32,32,'#000095') + circle(16,16,8,'#fff') + circle(16,16,5,'#000095') + circle(16,16,4,'#fff')
F['CN'] = bg('#ee1c25') + star(14,16,8,'#ffff00') + ''.join(star(x,y,2.6,'#ffff00') for x,y in [(27,7),(32,13),(32,21),(27,27)])
F['VN'] = bg('#da251d') + star(32,33,16,'#ffff00')
F['KZ'] = bg('#00afca') + circle(34,28,10,'#fec50c') + '<path d="M20 46q14 6 28 0" stroke="#fec50c" stroke-width="3" fill="none"/>'
F['CL'] = hs(['#fff','#d52b1e']) + r(0,0,26,32,'#0039a6') + star(13,16,6,'#fff')
F['PK'] = bg('#01411c') + r(0,0,16,64,'#fff') + circle(40,32,13,'#fff') + circle(44,29,11.5,'#01411c') + star(46,26,4.5,'#fff')
F['AE'] = hs(['#00732f','#fff','#000']) + r(0,0,18,64,'#ff0000')
F['IL'] = bg('#fff') + r(0,8,64,7,'#0038b8') + r(0,49,64,7,'#0038b8') + '<path d="M32 21L41.5 37.5H22.5zM32 43L22.5 26.5H41.5z" fill="none" stroke="#0038b8" stroke-width="2.2"/>'
total = 0
for code, body in F.items():
    data = svg(body)
    with open(os.path.join(out, code + '.svg'), 'w') as f: f.write(data)
    total += len(data.encode())
print(len(F), 'flags', total, 'bytes')
