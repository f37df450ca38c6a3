// Stand-in page for builds without ui/: proves the shell end to end through the same
// window.__orvane contract the real page uses.
const shell = window.__orvane;
const status = document.getElementById('status');
const language = document.getElementById('language');

const describe = (err) => (typeof err === 'string' ? err : `${err.code}: ${err.detail}`);

document.getElementById('lang').addEventListener('click', () => {
  const next = language.textContent === 'es' ? 'en' : 'es';
  shell
    .invoke('set_lang', { lang: next })
    .then(() => {
      language.textContent = next;
      status.textContent = '';
    })
    .catch((err) => {
      status.textContent = describe(err);
    });
});
document.getElementById('site').addEventListener('click', () => {
  shell.invoke('open_site', { url: null }).catch((err) => {
    status.textContent = describe(err);
  });
});
document.getElementById('minimize').addEventListener('click', () => shell.window.minimize());
document.getElementById('close').addEventListener('click', () => shell.window.close());

shell.listen('sync', (record) => {
  status.textContent = `sync: ${record.phase}`;
});

// The page is laid out once its module runs; show the window now. Not from a
// requestAnimationFrame callback: those never fire while the window is hidden.
shell.window.show();
