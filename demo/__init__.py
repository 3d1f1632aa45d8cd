"""Demo host application for the `sso` blueprint, with a stand-in SSO provider.

Run it with `python -m demo` (or `bash scripts/demo.sh`); it serves on 127.0.0.1 only.
"""
