// One polite live region for the whole page: results that appear away from
// the focus (a zoom step, a project moved) are read out.
let region: HTMLElement | null = null;

export function setAnnouncer(el: HTMLElement | null) {
  region = el;
}

let clearing: ReturnType<typeof setTimeout> | undefined;

export function announce(text: string) {
  if (!region) return;
  // The same text twice is still read: clear first, set a moment later.
  region.textContent = '';
  const el = region;
  clearTimeout(clearing);
  setTimeout(() => {
    el.textContent = text;
    // Read by then; an old result must not linger for the next reader.
    clearing = setTimeout(() => {
      if (el.textContent === text) el.textContent = '';
    }, 5000);
  }, 50);
}
