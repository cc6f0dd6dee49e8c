// The page's script object: one function per back-end method, each answering
// a Promise. Values travel as JSON text so that nothing is lost in between.
// Every frame can post to the window's channels, so each message carries the
// key of the page load the script was made for; only the script in the top
// frame holds it, in this closure and nowhere a frame could read it. A page
// that a new load replaced gets no answers any more (null), and from then on
// its calls stay pending instead of running on.
//
// The window runs this function with what it fills in: the key, the names of
// the script object and of its two channels, the methods, the refusal of a
// piece that cannot be had, and how many pieces to ask for ahead.
({key, object, calls, pieces: piecesChannel, methods, badCall, ahead}) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[calls];
  const pieces = handlers && handlers[piecesChannel];
  // For a moment while the window hands the next load its key it holds the
  // script of either key, and a document made then runs both: the first
  // object made stays.
  if (!channel || !pieces || Object.hasOwn(window, object)) return;
  let gone = false;
  const never = new Promise(() => {});
  // A long list answers with its number: its pieces are asked for a few
  // ahead, each is parsed as it comes, and they join in order. A piece comes
  // as its text, the last one as {last: text}; what comes for a piece beyond
  // the last is of no account.
  const read = (reply) => {
    if (typeof reply === 'string') return JSON.parse(reply);
    if (reply === null || reply === undefined) {
      gone = true;
      return never;
    }
    return new Promise((resolve, reject) => {
      const parts = [];
      let last = -1, asked = 0, held = 0, failed = false;
      const ask = () => {
        const i = asked++;
        pieces.postMessage([key, reply.list, i]).then((piece) => {
          if (failed || (last >= 0 && i > last)) return;
          if (typeof piece === 'string') {
            parts[i] = JSON.parse(piece);
          } else if (piece && typeof piece.last === 'string') {
            parts[i] = JSON.parse(piece.last);
            last = i;
          } else {
            throw new Error(badCall);
          }
          ++held;
          if (last < 0) ask();
          else if (held === last + 1) resolve([].concat(...parts));
        }).catch((e) => {
          if (failed || (last >= 0 && i > last)) return;
          failed = true;
          reject(e);
        });
      };
      for (let k = 0; k < ahead; ++k) ask();
    });
  };
  const api = {};
  for (const name of methods) {
    api[name] = (...args) => {
      if (gone) return never;
      // A trailing undefined is an argument the page left out, so the
      // method's default applies; JSON would turn it into a given null.
      while (args.length && args[args.length - 1] === undefined) args.pop();
      return channel.postMessage(JSON.stringify({key: key, method: name, args: args}))
        .then(read)
        .catch((e) => { throw e instanceof Error ? e : new Error(String(e)); });
    };
  }
  Object.defineProperty(window, object, {value: Object.freeze(api), enumerable: true});
}
