// A stand-in for the app shell inside the browser, injected before the page's
// script. It speaks the page's bridge contract over window.chrome.webview and
// plays the service's part: connect moves to "connecting" and then
// "connected" (or, with connectError, an "error" event) through "vpn_event"
// events, disconnect back to "disconnected".
// Tests read what happened from window.__fakeShell, and act as the service
// or the app through it: drop() ends the session as a lost link does,
// connectError may be changed at any time, link(reachable) says whether the
// app holds the service's pipe.
(() => {
  const config = Object.assign(
    {
      status: 'disconnected',
      connectDelayMs: 800,
      disconnectDelayMs: 300,
      serversDelayMs: 400,
      servers: [],
      update: { current: '1.2.0', latest: '1.2.0', downloadUrl: '', updateAvailable: false },
      version: '1.2.0',
    },
    window.__fakeShellConfig || {},
  );
  const shell = { calls: [], events: [], state: config.status, connectError: config.connectError };
  window.__fakeShell = shell;

  const emit = (event, payload) => {
    shell.events.push({ event, payload });
    if (window.__vantel) window.__vantel.emit(event, payload);
  };
  shell.drop = () => {
    shell.state = 'disconnected';
    emit('vpn_event', { event: 'state', state: 'disconnected' });
  };
  shell.link = (reachable) => emit('service_link', { reachable });
  const later = (ms, fn) => setTimeout(fn, ms);

  const handlers = {
    get_status: () => shell.state,
    set_locale: () => null,
    version: () => config.version,
    fetch_voucher_servers: () =>
      new Promise((resolve, reject) =>
        later(config.serversDelayMs, () => (config.serversError ? reject(new Error(config.serversError)) : resolve(config.servers))),
      ),
    check_for_update: () => config.update,
    // Progress is emitted by the test; the download itself never finishes here.
    download_update: () => new Promise(() => {}),
    send_command: ({ cmd }) => {
      if (config.sendError) throw new Error(config.sendError);
      if (cmd.type === 'connect' && shell.state === 'disconnected') {
        later(50, () => {
          shell.state = 'connecting';
          emit('vpn_event', { event: 'state', state: 'connecting' });
        });
        later(50 + config.connectDelayMs, () => {
          if (shell.connectError) {
            // A failed attempt: the service reports it as an "error" event carrying the state.
            shell.state = 'disconnected';
            emit('vpn_event', { event: 'error', state: 'disconnected', message: shell.connectError });
            return;
          }
          shell.state = 'connected';
          emit('vpn_event', { event: 'state', state: 'connected', server: cmd.serverEndpoint, sessionId: 'sess-1' });
        });
      } else if (cmd.type === 'disconnect' && shell.state === 'connected') {
        later(config.disconnectDelayMs, () => {
          shell.state = 'disconnected';
          emit('vpn_event', { event: 'state', state: 'disconnected' });
        });
      }
      return null;
    },
  };

  const post = (text) => {
    const { id, cmd, args } = JSON.parse(text);
    shell.calls.push({ cmd, args });
    const handler = handlers[cmd];
    Promise.resolve()
      .then(() => {
        if (!handler) throw new Error(`unknown command ${cmd}`);
        return handler(args);
      })
      .then(
        (value) => window.__vantel.resolve(id, true, value === undefined ? null : value),
        (e) => window.__vantel.resolve(id, false, e instanceof Error ? e.message : String(e)),
      );
  };

  window.chrome = window.chrome || {};
  window.chrome.webview = { postMessage: post };
})();
