// The start animation's pure parts: the Mulberry32 sequences of both seeds, the
// cubic-Bézier easings against values known from style sheets, and the grain
// count and radius by drawn size.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../internal/web/console/sorvane-s.js", import.meta.url), "utf8");
const contexte = vm.createContext({});
vm.runInContext(source + "\nthis.S = SorvaneS;", contexte);
const S = contexte.S;

// The generator as published (Tommy Ettinger's Mulberry32), written independently.
function publie(a) {
  return function () {
    let t = (a += 0x6d2b79f5);
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test("Mulberry32 : les suites des deux graines", () => {
  for (const [graine, debut] of [
    [20260923, [0.2602658597752452, 0.04491165722720325, 0.7027387674897909]],
    [56, [0.1550308600999415, 0.4641851889900863, 0.7263258756138384]],
  ]) {
    const g = S.mulberry32(graine), ref = publie(graine);
    const suite = Array.from({ length: 200 }, () => g());
    assert.deepEqual(suite.slice(0, 3), debut, `graine ${graine}`);
    for (const v of suite) {
      assert.equal(v, ref());
      assert.ok(v >= 0 && v < 1);
    }
  }
});

test("Bézier : valeurs connues des courbes de feuille de style, extrémités, monotonie", () => {
  const cas = [
    [[0.25, 0.1, 0.25, 1], 0.5, 0.8024033877], // "ease"
    [[0.42, 0, 1, 1], 0.5, 0.3153568], // "ease-in"
    [[0, 0, 0.58, 1], 0.5, 0.6846432], // "ease-out"
    [[0.45, 0, 0.55, 1], 0.5, 0.5],
    [[0, 0, 1, 1], 0.3, 0.3],
  ];
  for (const [p, x, y] of cas) assert.ok(Math.abs(S.bezier(...p)(x) - y) < 1e-5, `${p} (${x}) = ${S.bezier(...p)(x)}`);
  for (const p of [[0.62, 0, 0.18, 1], [0.35, 0, 0.12, 1], [0.22, 0.1, 0.4, 1], [0.5, 0, 0.2, 1]]) {
    const f = S.bezier(...p);
    assert.equal(f(0), 0);
    assert.equal(f(1), 1);
    let avant = 0;
    for (let i = 1; i <= 100; i++) {
      const v = f(i / 100);
      assert.ok(v >= avant - 1e-9, `${p} décroît en ${i / 100}`);
      avant = v;
    }
  }
});

test("grains : aucun sous 0,48 px par unité, puis nombre et rayon bornés", () => {
  const cas = [
    [0.4, 0, 0], [0.47, 0, 0], [0.48, 18, 2.3], [0.56, 18, 2.3], [1.12, 34, 1.95 / 1.12], [2.4, 72, 0.8125], [3, 72, 0.78], [10, 72, 0.78],
  ];
  for (const [p, n, r] of cas) {
    const g = S.grains(p);
    assert.equal(g.n, n, `p = ${p}`);
    assert.ok(Math.abs(g.rayon - r) < 1e-9, `p = ${p} : rayon ${g.rayon}`);
  }
  assert.equal(S.duree, 2.26);
  assert.equal(S.cycle, 3.8);
});
