"""The demo as a WSGI application for a multi-process server:

    gunicorn -w 4 -b 127.0.0.1:5000 demo.wsgi:app

Configured by the environment, as `python -m demo` is: DEMO_SSO_DEBUG,
DEMO_TOKEN_LIFE (seconds an SSO token stays valid), DEMO_SECRET_KEY,
DEMO_INSTANCE_PATH and DEMO_TOKEN_STORE. Every worker builds its own
application; they agree through the signing key and the token store in the
instance folder.
"""

import os

from .app import create_app

app = create_app(token_life=int(os.environ.get("DEMO_TOKEN_LIFE", "120")))
