// The about window: the version and build.
native.invoke("about_info", {}).then((info) => {
  document.getElementById("version").textContent = `Version ${info.version} (${info.build})`;
}, () => {});
