"""Serves the demo on 127.0.0.1: `python -m demo [--port N] [--debug]`."""

import argparse
import os

from werkzeug.serving import make_server

from . import users
from .app import create_app, env_flag

HOST = "127.0.0.1"  # loopback only: the demo has no real authentication


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m demo", description=__doc__)
    parser.add_argument("--port", type=int, default=int(os.environ.get("DEMO_PORT", "5000")),
                        help="port on 127.0.0.1 (default: $DEMO_PORT or 5000; 0 picks a free one)")
    parser.add_argument("--debug", action="store_true", default=env_flag("DEMO_SSO_DEBUG"),
                        help="turn on the blueprint's /sso/debug page (or set DEMO_SSO_DEBUG=1)")
    parser.add_argument("--token-life", type=int, default=int(os.environ.get("DEMO_TOKEN_LIFE", "120")),
                        help="seconds an SSO token stays valid (default: $DEMO_TOKEN_LIFE or 120)")
    args = parser.parse_args(argv)

    app = create_app(debug=args.debug, token_life=args.token_life)
    server = make_server(HOST, args.port, app, threaded=True)
    address = "http://%s:%d/" % (HOST, server.server_port)
    print("SSO demo running at " + address, flush=True)
    print("  demo users: " + ", ".join(users.USERS) + " (carol has no access to the demo app)")
    print("  blueprint debug page: " + (address + "sso/debug" if args.debug else "off (use --debug)"))
    print("  instance folder (signing key, issued SSO tokens): " + app.instance_path)
    print("Press Ctrl+C to stop.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
