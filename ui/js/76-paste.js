// Image paste: an image pasted into the session reply box or the new-session prompt is uploaded and its path typed in; routes: POST /api/upload.

async function pasteImage(event, box, allowed) {
  const items = [...((event.clipboardData && event.clipboardData.items) || [])];
  const item = items.find((i) => i.kind === 'file' && String(i.type).startsWith('image/'));
  if (!item) return;
  event.preventDefault();
  if (!allowed) {
    toast('Images can only be sent to local sessions', true);
    return;
  }
  const file = item.getAsFile();
  let path;
  try {
    const r = await fetch('/api/upload', { method: 'POST', headers: { 'Content-Type': item.type }, body: file });
    const text = await r.text();
    if (!r.ok) throw new Error(text || 'HTTP ' + r.status);
    path = JSON.parse(text).path;
  } catch (e) {
    toast("Couldn't attach: " + e.message, true);
    return;
  }
  const at = box.selectionStart ?? box.value.length;
  const to = box.selectionEnd ?? at;
  const before = box.value.slice(0, at);
  const insert = (at > 0 && !/\s$/.test(before) ? ' ' : '') + `[image: ${path}] `;
  box.value = before + insert + box.value.slice(to);
  box.selectionStart = box.selectionEnd = at + insert.length;
  box.dispatchEvent(new Event('input', { bubbles: true }));
  toast('Image attached');
}

// Local sessions take the image as a path on this machine; a cloud session
// could not read it.
document.addEventListener('paste', (e) => {
  const box = e.target;
  if (!box || (box.id !== 'replyText' && box.id !== 'cmpPrompt')) return;
  let allowed;
  if (box.id === 'replyText') {
    const t = curTab();
    allowed = !!t && t.kind === 'local';
  } else {
    allowed = !(DRAFT && DRAFT.target === 'cloud');
  }
  pasteImage(e, box, allowed);
});
