// Ideas: the quick-idea dialog over IDEAS.md; routes: GET/POST /api/ideas.

function ideasHtml(markdown) {
  const joined = String(markdown ?? '').replace(/\n[ \t]+(?=\S)/g, ' ');
  // A link's target may hold one level of parentheses ("alert(1)"): all of it goes with the link.
  // The leftover link syntax is dropped from markup the renderer made; only text characters go.
  const text = (s) => raw(String(linkify(mdPlain(s))).replace(/\[([^\]]*)\]\((?:[^()]|\([^()]*\))*\)/g, '$1'));
  return html`${joined.split('\n').map((line) => {
    const head = /^(#{1,3}) (.*)$/.exec(line);
    if (head) {
      const n = head[1].length + 2;
      return html`<h${n}>${text(head[2])}</h${n}>`;
    }
    const item = /^\s*[-*] (.*)$/.exec(line);
    if (item) return html`<li>${text(item[1])}</li>`;
    return line.trim() ? html`<p>${text(line)}</p>` : '';
  })}`;
}

function buildIdeas() {
  const box = $('ideasDlg');
  if (!box || $('ideaInput')) return;
  box.innerHTML = `<div class="sa-ideas"><header class="sa-head"><b>IDEAS</b></header>
<div class="sa-bar"><input id="ideaInput" aria-describedby="ideaBound" placeholder="Quick idea… (Enter to add to IDEAS.md)">${boundNote(
    'idea',
    '',
    'ideaBound',
  )}<button class="primary" id="ideaAdd">Add</button></div>
<div id="ideaList" class="idea-list"></div><div class="sa-bar"><button id="ideaClose">Close</button></div></div>`;
  $('ideaInput').addEventListener('input', () => showBound($('ideaInput'), $('ideaBound')));
  $('ideaInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addIdea();
    }
  });
  $('ideaAdd').addEventListener('click', addIdea);
  $('ideaClose').addEventListener('click', () => (box.close ? box.close() : (box.hidden = true)));
}

function openIdeas() {
  const box = $('ideasDlg');
  if (!box) return;
  buildIdeas();
  $('ideaInput').value = '';
  showBound($('ideaInput'), $('ideaBound'));
  loadIdeas();
  if (box.showModal) {
    if (!box.open) box.showModal();
  } else {
    box.hidden = false;
  }
  $('ideaInput').focus();
}

async function loadIdeas() {
  try {
    const r = await api('GET', '/api/ideas');
    $('ideaList').innerHTML = ideasHtml(r && r.markdown);
  } catch {
    $('ideaList').innerHTML = `<p class="sa-err">Couldn't read IDEAS.md</p>`;
  }
}

async function addIdea() {
  const text = $('ideaInput').value.trim();
  if (!text) return;
  const refused = boundRefusal('idea', text);
  if (refused) {
    toast(refused, true);
    return;
  }
  try {
    await api('POST', '/api/ideas', { text });
  } catch (e) {
    toast("Couldn't add: " + e.message, true);
    return;
  }
  $('ideaInput').value = '';
  showBound($('ideaInput'), $('ideaBound'));
  toast('Added to IDEAS.md');
  loadIdeas();
}
