// The harness itself: the page's scripts load from ui/, the bridge answers and records, events arrive.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPart, calls, deliver, close } from "./harness.mjs";

after(close);

test("the stand-in bridge answers from fixtures, refuses the rest and records the calls", async () => {
  const page = await openPart({ body: "<p id=t></p>", answers: { get_theme: "light", bad: { error: "no" } } });
  const out = await page.evaluate(async () => {
    const theme = await native.invoke("get_theme", {});
    const refused = await native.invoke("bad", {}).catch((e) => e);
    const missing = await native.invoke("other", {}).catch((e) => e);
    let got = null;
    native.listen("readout", (p) => (got = p));
    return { theme, refused, missing, root: document.documentElement.dataset.theme };
  });
  assert.deepEqual(out, { theme: "light", refused: "no", missing: "no fixture answers other", root: "dark" });
  await deliver(page, "readout", { seq: 1 });
  assert.deepEqual(await page.evaluate(() => window.__calls.length), 3);
  assert.equal((await calls(page)).map((c) => c.name).join(","), "get_theme,bad,other");
  await page.context().close();
});
