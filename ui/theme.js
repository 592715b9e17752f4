// The theme of every page: the stored word on the root element, kept in step with the "theme" event.
const theme = (() => {
  function apply(word) {
    if (typeof word === "string") document.documentElement.dataset.theme = word;
  }
  if (window.native) {
    native.invoke("get_theme", {}).then(apply, () => {});
    native.listen("theme", apply);
  }
  return { apply };
})();
