// The ask page: sends the question to /api/ask as JSON and shows the reply.
// Replies: 200 with the answer service's body (JSON with an "answer" member,
// and from the bundled service a "related" list of {id, question} pairs, or
// any other text); 400 and 502 with a plain-text message ending in a line
// feed, which may itself be a JSON object with an "error" member. Everything
// received is shown as text, never as markup. A reply with "found":true shows
// the stored question it matched ("Matched: ...") above its answer, and its
// related questions as links to their edit pages; one with "found":false
// offers its related questions under "Did you mean:" as buttons that ask
// that question in turn.
(function () {
  "use strict";
  const form = document.getElementById("ask-form");
  const box = document.getElementById("ask-question");
  const button = document.getElementById("ask-submit");
  const progress = document.getElementById("ask-progress");
  const errorLine = document.getElementById("ask-error");
  const history = document.getElementById("ask-history");
  let busy = false;

  // The page leaves the form hidden for browsers without JavaScript.
  form.hidden = false;

  const messages = {
    "invalid request": "Please type a question first.",
    "flask service unavailable":
      "The answer service could not be reached. Please try again in a moment.",
    "sign in required": "Your session has ended. Sign in again to ask a question.",
  };

  // What to show for a successful reply body: the answer's text, whether it
  // is an answer (found: true, false, or undefined when the reply does not
  // say), the stored question it matched, and the related pairs
  // ({id, question}) that can be linked.
  function answerOf(body) {
    try {
      const value = JSON.parse(body);
      if (value && typeof value === "object" && typeof value.answer === "string") {
        const related = Array.isArray(value.related)
          ? value.related.filter(function (r) {
              return r && Number.isSafeInteger(r.id) && r.id > 0 && typeof r.question === "string";
            })
          : [];
        const found = typeof value.found === "boolean" ? value.found : undefined;
        const matched = found === true && typeof value.question === "string" ? value.question : "";
        return { text: value.answer, found: found, matched: matched, related: related };
      }
    } catch (e) {
      // Not JSON: the body itself is the answer.
    }
    return { text: body, found: undefined, matched: "", related: [] };
  }

  // The text to show for an error reply body ("...\n").
  function errorText(status, body) {
    const text = body.endsWith("\n") ? body.slice(0, -1) : body;
    try {
      const value = JSON.parse(text);
      if (value && typeof value === "object" && typeof value.error === "string") {
        return messages[value.error] || value.error;
      }
    } catch (e) {
      // Not JSON: shown as it came.
    }
    if (text.trim() === "") return "The answer service failed (status " + status + ").";
    return text;
  }

  // Adds an entry for `question`: `reply` is answerOf's result, or for a
  // failure {text} alone.
  function addEntry(question, reply, failed) {
    const item = document.createElement("li");
    item.className = failed ? "pair failed" : "pair";
    const q = document.createElement("h3");
    q.className = "question";
    q.textContent = question;
    item.append(q);
    if (reply.matched) {
      const matched = document.createElement("p");
      matched.className = "matched muted";
      matched.textContent = "Matched: " + reply.matched;
      item.append(matched);
    }
    const a = document.createElement("div");
    a.className = failed ? "answer form-error" : "answer";
    a.textContent = reply.text;
    item.append(a);
    const related = reply.related || [];
    if (related.length > 0) {
      const suggest = reply.found === false;
      const label = document.createElement("p");
      label.className = "related-label muted";
      label.textContent = suggest ? "Did you mean:" : "Related questions:";
      const list = document.createElement("ul");
      list.className = "related";
      related.forEach(function (r) {
        const entry = document.createElement("li");
        if (suggest) {
          const button = document.createElement("button");
          button.type = "button";
          button.className = "link-button";
          button.textContent = r.question;
          button.addEventListener("click", function () {
            box.value = r.question;
            ask();
          });
          entry.append(button);
        } else {
          const link = document.createElement("a");
          link.href = "/qa/edit?id=" + r.id;
          link.textContent = r.question;
          entry.append(link);
        }
        list.append(entry);
      });
      item.append(label, list);
    }
    history.prepend(item);
  }

  function setBusy(on) {
    busy = on;
    button.disabled = on;
    progress.hidden = !on;
    form.setAttribute("aria-busy", on ? "true" : "false");
  }

  function showError(text) {
    errorLine.textContent = text;
    errorLine.hidden = text === "";
  }

  async function ask() {
    if (busy) return;
    const question = box.value;
    if (question.length === 0) {
      showError(messages["invalid request"]);
      box.focus();
      return;
    }
    showError("");
    setBusy(true);
    try {
      const reply = await fetch("/api/ask", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ question: question }),
      });
      const body = await reply.text();
      if (reply.ok) {
        addEntry(question, answerOf(body), false);
        box.value = "";
      } else {
        const text = errorText(reply.status, body);
        showError(text);
        addEntry(question, { text: text }, true);
      }
    } catch (e) {
      const text = "The question could not be sent: the connection failed.";
      showError(text);
      addEntry(question, { text: text }, true);
    } finally {
      setBusy(false);
      box.focus();
    }
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    ask();
  });
  box.addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      ask();
    }
  });
})();
