"""Pure-Python twin of the native `sso` module, used as the oracle of the differential tests."""
