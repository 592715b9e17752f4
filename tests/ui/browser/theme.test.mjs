// The theme in chromium: the stored choice at load, the "theme" event, following the computer's setting while
// the choice is "system", the crossfade, and the settings and about pages on their own.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPart, events, deliver, close } from "./harness.mjs";

after(close);

const root = (page) => page.evaluate(() => [document.documentElement.dataset.theme,
  document.documentElement.dataset.themeChoice]);
const details = async (page) => (await events(page)).map((e) => e.detail);

test("system follows the computer, a fixed choice stops it, and an unchanged theme sends nothing", async () => {
  const page = await openPart({ scripts: ["theme.js"], body: "<main></main>", theme: "dark",
    answers: { get_theme: "system" } });
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.themeChoice === "system");
  assert.deepEqual(await root(page), ["light", "system"]);
  assert.deepEqual(await details(page), [{ choice: "system", theme: "light", before: "dark", why: "the choice" }]);

  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => window.__events.length > 0);
  assert.deepEqual(await details(page), [{ choice: "system", theme: "dark", before: "light", why: "the system" }]);
  assert.deepEqual(await root(page), ["dark", "system"]);

  await deliver(page, "theme", "light");
  assert.deepEqual(await details(page), [{ choice: "light", theme: "light", before: "dark", why: "the choice" }]);
  await page.emulateMedia({ colorScheme: "light" });
  await page.emulateMedia({ colorScheme: "dark" });
  await deliver(page, "theme", "light");
  assert.deepEqual(await page.evaluate(() => MorvaTheme.current()), { choice: "light", theme: "light" });
  assert.deepEqual(await details(page), [], "no event: the theme shown did not change");

  await deliver(page, "theme", "sepia");
  assert.deepEqual(await root(page), ["dark", "dark"]);
  assert.deepEqual(await details(page), [{ choice: "dark", theme: "dark", before: "light", why: "the choice" }]);
  await page.context().close();
});

test("with motion the change crossfades, and listeners still read the new theme", async () => {
  const page = await openPart({ scripts: ["theme.js"], body: "<main></main>", theme: "dark",
    answers: { get_theme: "dark" } });
  await page.evaluate(() => {
    document.documentElement.style.setProperty("--ui-motion", "1");
    document.addEventListener("morva-theme:change", (e) => {
      window.__seen = [e.detail.theme, document.documentElement.dataset.theme,
        getComputedStyle(document.documentElement).getPropertyValue("--bg").trim()];
    });
  });
  const shown = await page.evaluate(() => {
    const original = document.startViewTransition.bind(document);
    window.__transitions = 0;
    document.startViewTransition = (update) => {
      window.__transitions += 1;
      return original(update);
    };
    return MorvaTheme.apply("light");
  });
  assert.equal(shown, "light");
  await page.waitForFunction(() => window.__seen);
  const [theme, attribute, background] = await page.evaluate(() => window.__seen);
  assert.deepEqual([theme, attribute], ["light", "light"]);
  assert.equal(background, "#EEEAE3");
  assert.equal(await page.evaluate(() => window.__transitions), 1);
  await page.context().close();
});

test("the settings and about pages take the stored theme with only their own scripts", async () => {
  for (const script of ["settings.js", "about.js"]) {
    const page = await openPart({ scripts: ["theme.js", script], body: '<main><p id="version"></p></main>',
      theme: "dark", answers: { get_theme: "light", about_info: { version: "1.0.0", build: "test" } } });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.deepEqual(await root(page), ["light", "light"]);
    await page.context().close();
  }
});
