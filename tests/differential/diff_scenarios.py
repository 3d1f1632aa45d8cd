"""Seeded random scenarios for the differential runs (plain data; see diff_harness for their meaning).

Most members behave as a well-written collaborator would, so that requests get deep into each
route; with a modest probability a member is replaced by something hostile: a wrong-length or
non-iterable result, a generator that fails part-way, an object whose truth test, iteration,
hashing or comparison raises, a missing member, a str or dict subclass, or a raising call.
"""

import urllib.parse
import uuid as real_uuid

from tests.support import PARAMETERS

ODD = 0.12

TEXTS = ["", "alice", "page", "item", "sso.logout", "nonexistent", "5", "café", "a&b#c", "%", "+",
         "\U0001F600", " ", "a/b", "eyJuZXh0IjogImhvbWUifQ==", "-._~=", "x" * 40, "\t\n"]
QUERY_NAMES = ["q", "x", "item_id", "next_point", "endpoint", "_anchor", "_external", "_scheme",
               "_method", "state", "user", "token", "é", "a b", "next"]
NEXT_VALUES = ["page", "item", "sso.logout", "nonexistent", "", ".page", "sso.debug", "sso.refresh"]
EXC_NAMES = ["KeyError", "RuntimeError", "ValueError", "TypeError", "AttributeError", "StopIteration",
             "QorError", "UnicodeDecodeError", "HostileBase"]
COOKIE_NAMES = {"ACCESS_TOKEN_NAME": "access_token", "REFRESH_TOKEN_NAME": "refresh_token",
                "REFRESH_SIGNAL_NAME": "refresh_signal", "ROOT_HEADER_TOKEN_NAME": "root_header",
                "APP_HEADER_TOKEN_NAME": "app_header"}
GLOBALS = ["redirect", "request", "g", "jsonify", "url_for", "uuid", "json", "base64"]
CLOCK = 0x1EF3A2B4C5D6E7F
TICKS = 10000000


def s(text):
    return ["str", text]


class Gen:
    def __init__(self, rnd):
        self.r = rnd
        self.level = 1.0

    def odd(self, p=ODD):
        # `level` makes some scenarios calm, so that they get through to the end of a route.
        return self.r.random() < p * self.level

    def pick(self, seq):
        return self.r.choice(seq)

    # -- small values -------------------------------------------------------------------------

    def text(self):
        return s(self.pick(TEXTS))

    def exc(self):
        return self.pick(EXC_NAMES)

    def hostile_value(self):
        return self.pick([["none"], ["falsy"], ["truthy"], ["boolraise"], ["lenzero"], ["noniter"],
                          ["iterraise"], ["hashraise"], ["eqraise"], ["int", 0], ["strsub", "sub"],
                          ["dictsub", [[s("k"), s("v")]]], ["set", []], ["obj", "thing", {}]])

    def callable_member(self, normal):
        """A member that is called: mostly `normal`, sometimes raising, missing or not callable."""
        if self.odd(0.04):
            return ["delete", self.pick(GLOBALS), normal]
        if not self.odd():
            return normal
        return self.pick([["raise", self.exc()], None, ["uncallable"]])

    def attribute_member(self, normal):
        if self.odd(0.05) and normal[0] == "val":
            return ["fresh", normal[1]]
        if not self.odd():
            return normal
        return self.pick([["attrraise", self.exc()], None, ["val", self.hostile_value()]])

    def members(self, table):
        return {k: v for k, v in table.items() if v is not None}

    def result(self, items, hostile_items=None):
        """A parse result of `items`: a tuple, or with the odd chance any other shape."""
        if not self.odd(0.25):
            return ["tuple", items]
        extra = hostile_items or [s("extra")]
        return self.pick([
            ["list", items], ["iter", items], ["gen", items], ["gen", items + extra], ["tuple", items[:-1]], ["tuple", items + extra],
            ["iter", items + extra], ["iter", items[:-1], self.exc()], ["iter", items, self.exc()],
            ["iter", items[:-1], "StopIteration"], ["noniter"], ["iterraise"], ["none"],
            ["str", "ab" if len(items) == 2 else "abcd"], ["set", []],
            ["dictsub", [[s("k%d" % i), s("v")] for i in range(len(items))]],
        ])

    # -- configuration --------------------------------------------------------------------------

    def cfg(self):
        r = self.r
        cfg = {
            "home_path": s("/") if not self.odd() else self.pick(
                [s("/home"), s(""), s("http://ex.com/x?y=1"), ["strsub", "/s"], ["none"], ["int", 3]]),
            "refresh_path": s("/refresh") if not self.odd() else self.pick(
                [["none"], ["obj", "refresh_path", {}], s("")]),
        }
        if r.random() < 0.9:
            cfg["app_name"] = s("app") if not self.odd() else self.pick(
                [s(""), ["none"], ["strsub", "app"], ["truthy"]])
        if r.random() < 0.9:
            cfg["sso_provider_url"] = self.pick([s("http://sso.local/login"), s("")]) if not self.odd() else \
                self.pick([s("http://sso/?a=1"), ["none"], ["strsub", "http://s", "weird"],
                           ["strsub", "http://s"], ["bytes", "http://b"], ["int", 1]])
        if r.random() < 0.85:
            cfg["token_life"] = ["int", 120] if not self.odd(0.3) else self.pick(
                [["int", 0], ["int", -1], ["int", 5], ["float", 0.5], ["none"], s("120"), ["bool", True],
                 ["cmp", ["bool", True]], ["cmp", ["boolraise"]], ["cmp", ["falsy"]],
                 ["int", 10 ** 30]])
        return cfg

    # -- collaborators --------------------------------------------------------------------------

    def user_id(self):
        if not self.odd(0.2):
            return self.pick([s("alice"), s("bob@x"), s(""), ["none"], ["int", 0]])
        return self.pick([["falsy"], ["truthy"], ["boolraise"], ["lenzero"], ["strsub", "carol"]])

    def token_info(self):
        return self.pick([["dict", [[s("root"), s("/r")]]], ["none"], ["obj", "token_info", {}], s("t")])

    def origin(self):
        if not self.odd():
            return ["ret", self.pick([s("http://app.local:5000"), s(""), s("https://é.example/x")])]
        return self.pick([["ret", ["none"]], ["ret", ["int", 5]], ["ret", ["strsub", "http://o", "weird"]],
                          ["ret", ["strsub", "http://o"]], ["raise", self.exc()], None, ["uncallable"]])

    def mark(self):
        return self.callable_member(["mark", self.pick([["none"], ["obj", "other_response", {}], s("x")])])

    def token_manager(self):
        tm = {
            "get_origin_fqdn": self.origin(),
            "get_root_domain": self.callable_member(["ret", self.pick([s("local"), ["none"]])])
            if not self.odd() else ["ret", self.pick([["set", []], ["truthy"], ["int", 7]])],
            "parse_refresh_token": self.callable_member(["ret", self.result([self.user_id(), self.token_info()])]),
            "parse_access_token": self.callable_member(
                ["ret", self.result([s("u"), s("acl"), s("info"), self.pick([s("ati"), ["none"], ["int", 4]])])]),
            "parse_refresh_signal": self.callable_member(
                ["ret", self.result([s("u"), self.pick([s("rsi"), ["none"], ["bool", False]])])]),
        }
        for name in ("active_root_header_token", "set_app_header_token", "set_access_token",
                     "set_refresh_token", "remove_all_tokens"):
            tm[name] = self.mark()
        for name, cookie in COOKIE_NAMES.items():
            tm[name] = self.attribute_member(["val", s(cookie)])
            if tm[name] and tm[name][0] == "val" and self.odd(0.05):
                tm[name] = ["val", self.pick([["list", []], ["strsub", cookie], ["int", 1]])]
        return ["obj", "token_manager", self.members(tm)]

    def fields(self):
        if not self.odd(0.3):
            return ["val", self.pick([
                ["list", [s("email"), s("name")]], ["set", [s("email"), s("phone")]],
                ["tuple", [s("name")]], ["dict", [[s("email"), s("yes")]]], ["list", []]])]
        return self.attribute_member(["val", self.pick([
            s("email name"), ["container", [s("email"), s("dept")]], ["container", [], "raise"],
            ["container", [s("email")], ["truthy"]], ["container", [], ["boolraise"]], ["none"],
            ["strsub", "email"], ["dictsub", [[s("name"), s("y")]]]])])

    def profile(self):
        pairs = [[s("name"), s("Alice P")], [s("theme"), s("dark")]][:self.pick([0, 1, 2, 2])]
        if not self.odd(0.3):
            return ["val", ["dict", pairs]]
        return self.attribute_member(["val", self.pick([
            ["dictsub", pairs], ["dictsub", pairs, True], ["mapping", pairs],
            ["list", [["tuple", p] for p in pairs]], ["none"], ["tuple", []]])])

    def app_info(self):
        return ["obj", "app_info", self.members({
            "acl": self.attribute_member(["val", self.pick([
                ["dict", [[s("app"), ["list", [s("read")]]]]], ["obj", "acl", {}], ["none"]])]),
            "user_profile": self.profile(),
        })]

    def role(self):
        truth = True if not self.odd() else self.pick([False, "raise"])
        return ["obj", "role", self.members({
            "get_user_acl": self.callable_member(["ret", self.app_info()]) if not self.odd(0.05)
            else ["ret", ["none"]],
            "user_fields": self.fields(),
        }), truth]

    def role_manager(self):
        load = ["ret", self.role()]
        if self.odd():
            load = self.pick([["ret", ["none"]], ["ret", ["falsy"]], ["ret", ["boolraise"]],
                              ["raise", self.exc()], None])
        return ["obj", "role_manager", self.members({"load": load})]

    def display_key(self):
        if not self.odd(0.15):
            return s(self.pick(["email", "name", "phone", "dept", "theme"]))
        return self.pick([["list", []], ["hashraise"], ["eqraise"], ["int", 1], ["none"]])

    def display_item(self):
        if not self.odd(0.1):
            return ["tuple", [self.display_key(), self.pick([s("a@x"), ["int", 3], ["none"], s("Zed")])]]
        return self.pick([["tuple", [s("email")]], ["tuple", [s("email"), s("a"), s("b")]], ["noniter"],
                          s("ab"), ["list", [s("email"), s("b@x")]], ["iter", [s("name"), s("N")]]])

    def display_data(self):
        items = [self.display_item() for _ in range(self.pick([0, 1, 2, 3, 5]))]
        if not self.odd(0.3):
            return ["obj", "display", {"items": ["ret", ["list", items]]}]
        return self.pick([
            ["obj", "display", {"items": ["ret", ["iter", items, self.pick([None, self.exc()])]]}],
            ["obj", "display", {"items": ["ret", ["gen", items]]}],
            ["dict", [i[1] for i in items if i[0] == "tuple" and len(i[1]) == 2 and i[1][0][0] == "str"]],
            ["obj", "display", {"items": ["ret", ["noniter"]]}], ["obj", "display", {}], ["none"],
            ["obj", "display", {"items": ["raise", self.exc()]}]])

    def user_manager(self):
        if self.r.random() < 0.35:
            return ["none"]
        if self.odd(0.08):
            return self.pick([["falsy"], ["lenzero"], ["boolraise"], ["obj", "user_manager", {}, False]])
        user = ["obj", "user", self.members({"get_display_data": self.callable_member(["ret", self.display_data()])}),
                True if not self.odd() else self.pick([False, "raise"])]
        load = ["ret", user]
        if self.odd():
            load = self.pick([["ret", ["none"]], ["ret", ["falsy"]], ["raise", self.exc()], None])
        return ["obj", "user_manager", self.members({"load": load}), True if not self.odd(0.05) else "raise"]

    # -- clock and tokens -----------------------------------------------------------------------

    def uuid_module(self, token_life):
        members = {"UUID": ["uuid", "parse", None], "uuid1": ["uuid", "clock", ["int", CLOCK]]}
        if self.r.random() < 0.25:
            choice = self.r.randrange(4)
            if choice == 0:
                members["UUID"] = self.pick([["raise", "ValueError"], ["raise", "AttributeError"],
                                             ["raise", "KeyError"], ["raise", "UnicodeDecodeError"], None])
            elif choice == 1:
                members["UUID"] = ["uuid", "parse", self.pick([["float", 1.5], ["none"], ["cmp", ["bool", True]]])]
            elif choice == 2:
                members["uuid1"] = self.pick([["uuid", "clock", ["none"]], ["uuid", "clock", ["float", CLOCK * 1.0]],
                                              ["raise", "RuntimeError"], None])
            else:
                members["uuid1"] = ["uuid", "clock", ["int", CLOCK - self.r.randrange(10 ** 12)]]
        return ["obj", "uuid_module", self.members(members)]

    def token(self, token_life):
        life = token_life[1] if token_life and token_life[0] == "int" and abs(token_life[1]) < 10 ** 6 else 120
        age = self.pick([0, 1, life * TICKS, life * TICKS + 1, life * TICKS - 1, -TICKS * 1000,
                         self.r.randrange(10 ** 9), 10 ** 15, 0, 0, TICKS])
        t = (CLOCK - age) % (1 << 60)
        version = 1 if not self.odd(0.2) else self.pick([4, 3])
        u = real_uuid.UUID(fields=(t & 0xFFFFFFFF, (t >> 32) & 0xFFFF, (t >> 48) & 0x0FFF, 0x92, 0x34,
                                   0xABCDEFABCDEF), version=version)
        text = str(u)
        if not self.odd(0.3):
            return text
        return self.pick([
            text.upper(), u.hex, "{%s}" % text, "urn:uuid:" + text, text[:-1], text[:-1] + "z",
            "0x" + u.hex[2:], " %s " % u.hex, "+" + u.hex[1:], u.hex[:8] + "_" + u.hex[9:], "",
            "not-a-uuid", "é" * 32, text + text])

    # -- requests -------------------------------------------------------------------------------

    def query(self, pairs):
        for _ in range(self.pick([0, 0, 1, 2, 3])):
            name = self.pick(QUERY_NAMES)
            value = self.pick(TEXTS + (["5", "5", "7"] if name == "item_id" else []) +
                              (NEXT_VALUES if name == "next" else []))
            pairs.insert(self.r.randrange(len(pairs) + 1), (name, value))
        text = urllib.parse.urlencode(pairs)
        if self.odd(0.1):
            text = "&".join(t for t in [text, self.pick(["next", "=v", "a=%ff", "x=%zz", "state", "&&"])] if t)
        return text

    def cookies(self):
        out = []
        for cookie in COOKIE_NAMES.values():
            if self.r.random() < 0.5:
                out.append((cookie, self.pick(["tok123", "", "a.b.c", "%C3%A9"])))
        return out

    def headers(self):
        out = []
        if self.r.random() < 0.4:
            out.append(("X-Forwarded-Host", self.pick(["proxy.example", "", "é.example"])))
        if self.r.random() < 0.2:
            out.append(("Host", self.pick(["other.example:8080", "x"])))
        if self.r.random() < 0.2:
            out += [("X-Extra", "1"), ("X-Extra", "2")]
        return out

    def fake_request(self):
        state = self.pick([s("st"), ["bytes", "st"], ["strsub", "st"], ["strsub", ""], ["int", 5]])
        pairs = [[s("next"), s("page")], [s("user"), s("alice")], [s("token"), s(str(real_uuid.UUID(int=CLOCK)))],
                 [s("state"), state]]
        pairs = [p for p in pairs if self.r.random() < 0.6]
        args = self.pick([["dict", pairs], ["list", [["tuple", p] for p in pairs]], ["mapping", pairs],
                          ["dictsub", pairs], ["dictsub", pairs, True], ["noniter"], ["none"]])
        headers = self.pick([["dict", [[s("Host"), s("h")]]], ["list", [["tuple", [s("Host"), s("h")]]]],
                             ["mapping", [[s("X-Forwarded-Host"), s("p")]]], ["noniter"]])
        cookies = self.pick([["dict", [[s("access_token"), s("c")]]], ["mapping", []], ["none"]])
        return ["obj", "request", {"args": ["val", args], "headers": ["val", headers],
                                   "cookies": ["val", cookies]}]

    def request_scenario(self):
        r = self.r
        route = self.pick(["refresh"] * 7 + ["callback"] * 7 + ["provider"] * 2 + ["logout"] * 2 + ["debug"] * 3)
        cfg = self.cfg()
        pairs = []
        method = "GET"
        form = None
        if route == "refresh" and r.random() < 0.7:
            pairs.append(("next", self.pick(NEXT_VALUES)))
        if route == "provider" and r.random() < 0.85:
            pairs.append(("state", self.pick(TEXTS)))
        if route == "callback":
            if r.random() < 0.9:
                pairs.append(("user", self.pick(["alice", "alice", "bob@x", "é"] * 3 + [""])))
            if r.random() < 0.9:
                pairs.append(("token", self.token(cfg.get("token_life"))))
            if r.random() < 0.15:
                method = "POST"
                form = dict(pairs) if r.random() < 0.5 else None
                if form:
                    pairs = []
        if route == "logout" and r.random() < 0.3:
            method = self.pick(["HEAD", "POST", "OPTIONS"])
        scen = {
            "kind": "request",
            "cfg": cfg,
            "tm": self.token_manager(),
            "rm": self.role_manager(),
            "um": self.user_manager(),
            "uuid": self.uuid_module(cfg.get("token_life")),
            "req": {"path": "/" + route, "method": method, "query": self.query(pairs),
                    "cookies": self.cookies(), "headers": self.headers(), "form": form},
            "drop_host": route == "debug" and r.random() < 0.2,
        }
        if route == "refresh" and r.random() < 0.15:
            scen["g"] = self.pick(["", "", "user_id", "token_info", "user_info"])
        if r.random() < 0.08:
            scen["request"] = self.fake_request()
        if r.random() < 0.03:
            scen["delete_globals"] = [self.pick(["redirect", "request", "uuid", "json", "base64", "url_for",
                                                 "jsonify", "g"])]
        return scen

    # -- direct calls of get_sso_url and of the factory ------------------------------------------

    def json_value(self, depth=0):
        plain = [s(self.pick(TEXTS)), ["int", self.pick([0, -3, 10 ** 20])], ["bool", True], ["none"],
                 ["float", self.pick([1.5, 1e300, float("nan"), float("inf"), -0.0, 0.1])],
                 s("\ud800"), ["strsub", "sub"]]
        if depth < 2 and self.r.random() < 0.3:
            inner = [self.json_value(depth + 1) for _ in range(self.pick([0, 1, 2]))]
            keys = [s("k"), ["int", 1], ["bool", False], ["none"], ["float", 2.5]]
            plain += [["list", inner], ["tuple", inner],
                      ["dict", [[self.pick(keys), v] for v in inner]], ["dictsub", [[s("k"), v] for v in inner]]]
        if self.odd(0.1):
            return self.pick([["set", []], ["selfref"], ["bytes", "x"], ["obj", "thing", {}],
                              ["dict", [[["tuple", []], s("v")]]], ["falsy"]])
        return self.pick(plain)

    def get_sso_url_scenario(self):
        r = self.r
        cfg = self.cfg()
        kwargs = [(self.pick(["next", "id", "q", "é", "kwargs", "a b", "", "next_point", "n%d" % r.randrange(3)]),
                   self.json_value()) for _ in range(self.pick([0, 1, 2, 3]))]
        args = [self.json_value()] if r.random() < 0.9 else []
        if r.random() < 0.05:
            args.append(s("extra"))
        if not args and r.random() < 0.5:
            kwargs.append(("next_point", s("home")))
        seen = {}
        for k, v in kwargs:
            seen.setdefault(k, v)
        return {"kind": "get_sso_url", "cfg": cfg, "tm": self.token_manager(), "rm": ["none"], "um": ["none"],
                "uuid": ["none"], "args": args, "kwargs": list(seen.items()), "req": None}

    def factory_scenario(self):
        r = self.r
        values = [s("/"), ["obj", "token_manager", {}], s("/refresh"), ["obj", "role_manager", {}],
                  self.pick([["none"], ["obj", "matrix", {}]]), ["none"], s("app"), s("http://sso"),
                  ["int", 120], ["bool", True]]
        names = PARAMETERS
        values[9] = self.pick([["bool", True], ["bool", False], ["none"], ["int", 0], s(""), ["list", []],
                               s("False"), ["list", [["int", 0]]], ["boolraise"], ["falsy"], ["lenzero"],
                               ["truthy"], ["float", 0.0]])
        cut = self.pick([5, 6, 8, 10, 10, 10])
        n_pos = r.randrange(cut + 1)
        args = values[:n_pos]
        kwargs = [(names[i], values[i]) for i in range(n_pos, cut)]
        r.shuffle(kwargs)
        if self.odd(0.2):
            bad = self.pick(["cls", "unknown", "home_path", "extra_positional", "missing"])
            if bad == "extra_positional":
                args = values + [s("extra")]
                kwargs = []
            elif bad == "missing":
                args, kwargs = values[:3], []
            elif bad == "home_path" and args:
                kwargs.append(("home_path", s("/again")))
            else:
                kwargs.append((bad, s("x")))
        return {"kind": "factory", "args": args, "kwargs": kwargs}

    def scenario(self):
        self.level = self.pick([0.15, 0.5, 1.0, 1.0])
        x = self.r.random()
        if x < 0.8:
            return self.request_scenario()
        if x < 0.93:
            return self.get_sso_url_scenario()
        return self.factory_scenario()


# -- targeted scenarios -------------------------------------------------------------------------


def good_token(age_ticks=0, version=1):
    t = CLOCK - age_ticks
    return str(real_uuid.UUID(fields=(t & 0xFFFFFFFF, (t >> 32) & 0xFFFF, (t >> 48) & 0x0FFF, 0x92, 0x34,
                                      0xABCDEFABCDEF), version=version))


def base(route, query=None, user_manager=True):
    """A calm scenario on `route` whose collaborators all behave."""
    tm = {"get_origin_fqdn": ["ret", s("http://app.local:5000")], "get_root_domain": ["ret", s("local")],
          "parse_refresh_token": ["ret", ["tuple", [s("alice"), ["dict", [[s("root"), s("/r")]]]]]],
          "parse_access_token": ["ret", ["tuple", [s("u"), s("acl"), s("info"), s("ati")]]],
          "parse_refresh_signal": ["ret", ["tuple", [s("u"), s("rsi")]]]}
    for name in ("active_root_header_token", "set_app_header_token", "set_access_token",
                 "set_refresh_token", "remove_all_tokens"):
        tm[name] = ["mark", ["none"]]
    for name, cookie in COOKIE_NAMES.items():
        tm[name] = ["val", s(cookie)]
    profile = ["dict", [[s("name"), s("Alice P")], [s("theme"), s("dark")]]]
    app_info = ["obj", "app_info", {"acl": ["val", ["dict", [[s("app"), ["list", [s("read")]]]]]],
                                    "user_profile": ["val", profile]}]
    role = ["obj", "role", {"get_user_acl": ["ret", app_info],
                            "user_fields": ["val", ["list", [s("email"), s("name"), s("phone")]]]}, True]
    items = [["tuple", [s("email"), s("a@x")]], ["tuple", [s("name"), s("Other")]],
             ["tuple", [s("dept"), s("R&D")]], ["tuple", [s("phone"), s("123")]]]
    user = ["obj", "user", {"get_display_data": ["ret", ["obj", "display", {"items": ["ret", ["list", items]]}]]}, True]
    um = ["obj", "user_manager", {"load": ["ret", user]}] if user_manager else ["none"]
    if query is None:
        query = {"refresh": "next=page&q=1", "callback": "user=alice&token=" + good_token(),
                 "provider": "state=eyJuZXh0IjogImhvbWUifQ%3D%3D", "logout": "", "debug": ""}[route]
    return {
        "kind": "request",
        "fresh_app": True,
        "cfg": {"home_path": s("/"), "refresh_path": s("/refresh"), "app_name": s("app"),
                "sso_provider_url": s("http://sso.local/login"), "token_life": ["int", 120]},
        "tm": ["obj", "token_manager", tm], "rm": ["obj", "role_manager", {"load": ["ret", role]}], "um": um,
        "uuid": ["obj", "uuid_module", {"UUID": ["uuid", "parse", None], "uuid1": ["uuid", "clock", ["int", CLOCK]]}],
        "req": {"path": "/" + route, "method": "GET", "query": query,
                "cookies": [(c, "tok-" + c) for c in COOKIE_NAMES.values()],
                "headers": [("X-Forwarded-Host", "proxy.example")], "form": None},
    }


def tm_of(scen):
    return scen["tm"][2]


def role_of(scen):
    return scen["rm"][2]["load"][1][2]


def app_info_of(scen):
    return role_of(scen)["get_user_acl"][1][2]


def user_of(scen):
    return scen["um"][2]["load"][1]


def display_of(scen):
    return user_of(scen)[2]["get_display_data"][1][2]


def fake_request(args=None, headers=None, cookies=None):
    return ["obj", "request", {"args": ["val", args or ["dict", []]],
                               "headers": ["val", headers or ["dict", []]],
                               "cookies": ["val", cookies or ["dict", []]]}]


def case(route, change=None, query=None, user_manager=True):
    scen = base(route, query, user_manager)
    if change:
        change(scen)
    return scen


def setter(getter, key, value):
    def change(scen):
        target = getter(scen)
        if value is None:
            target.pop(key, None)
        else:
            target[key] = value
    return change


def both(*changes):
    def change(scen):
        for c in changes:
            c(scen)
    return change


def cfg(key, value):
    return setter(lambda scen: scen["cfg"], key, value)


def req(key, value):
    return setter(lambda scen: scen["req"], key, value)


def tm(member, value):
    return setter(tm_of, member, value)


def top(key, value):
    return setter(lambda scen: scen, key, value)


def items(*pairs):
    return setter(display_of, "items", ["ret", ["list", list(pairs)]])


def pair(*values):
    return ["tuple", list(values)]


def fields(value):
    return setter(role_of, "user_fields", ["val", value])


def profile(value):
    return setter(app_info_of, "user_profile", ["val", value])


def uuid_member(member, value):
    return setter(lambda scen: scen["uuid"][2], member, value)


STRUCTURE_ARGS = [("home_path", s("/")), ("token_manager", ["obj", "token_manager", {}]),
                  ("refresh_path", s("/refresh")), ("role_manager", ["obj", "role_manager", {}]),
                  ("matrix_manager", ["obj", "matrix", {}]), ("user_manager", ["obj", "user_manager", {}]),
                  ("app_name", s("app")), ("sso_provider_url", s("http://sso")), ("token_life", ["int", 60]),
                  ("debug", s("yes"))]

def factory(args=(), kwargs=()):
    return {"kind": "factory", "args": list(args), "kwargs": list(kwargs)}


REQUIRED = [s("/"), ["obj", "token_manager", {}], s("/refresh"), ["obj", "role_manager", {}], ["none"]]

FIXED = [
    ("structure", {"kind": "structure", "args": STRUCTURE_ARGS}),
    ("factory required only", factory(REQUIRED)),
    ("factory all by keyword", factory(kwargs=list(zip(["home_path", "token_manager", "refresh_path", "role_manager",
                                                        "matrix_manager"], REQUIRED)) + [("debug", ["bool", True])])),
    ("factory cls keyword", factory(REQUIRED, [("cls", s("x"))])),
    ("factory unknown keyword", factory(REQUIRED, [("debugging", ["bool", True])])),
    ("factory twice given", factory(REQUIRED, [("home_path", s("/again"))])),
    ("factory too many", factory(REQUIRED + [["none"], s(""), s(""), ["int", 1], ["bool", True], s("extra")])),
    ("factory missing", factory(REQUIRED[:4])),
    ("factory nothing", factory()),
    ("factory token manager None", factory([s("/"), ["none"], s("/r"), ["none"], ["none"]], [("debug", ["bool", True])])),
] + [("factory debug %r" % (value,), factory(REQUIRED, [("debug", value)])) for value in [
    ["bool", False], ["none"], ["int", 0], ["float", 0.0], s(""), ["list", []], s("False"), ["list", [["int", 0]]],
    ["boolraise"], ["falsy"], ["lenzero"], ["truthy"], ["int", 2]]] + [
    # provider
    ("provider ok", case("provider")),
    ("provider percent-encoding", case("provider", query="state=a%26b%23c%2Bd%20e%25f%2Fg%C3%A9-._~%3D&state=2")),
    ("provider no state", case("provider", query="x=1")),
    ("provider empty state", case("provider", query="state=")),
    ("provider bytes state", case("provider", top("request", fake_request(["dict", [[s("state"), ["bytes", "st"]]]])))),
    ("provider int state", case("provider", top("request", fake_request(["dict", [[s("state"), ["int", 5]]]])))),
    ("provider str-subclass state", case("provider", top("request", fake_request(["dict", [[s("state"), ["strsub", "a b"]]]])))),
    ("provider empty str-subclass state", case("provider", top("request", fake_request(["dict", [[s("state"), ["strsub", ""]]]])))),
    ("provider surrogate state", case("provider", top("request", fake_request(["dict", [[s("state"), s("\ud800")]]])))),
    ("provider args without get", case("provider", top("request", fake_request(["list", []])))),
    ("provider url None", case("provider", cfg("sso_provider_url", ["none"]))),
    ("provider url bytes", case("provider", cfg("sso_provider_url", ["bytes", "http://b"]))),
    ("provider url weird subclass", case("provider", cfg("sso_provider_url", ["strsub", "http://s", "weird"]))),
    ("provider origin weird subclass", case("provider", tm("get_origin_fqdn", ["ret", ["strsub", "http://o", "weird"]]))),
    ("provider origin None", case("provider", tm("get_origin_fqdn", ["ret", ["none"]]))),
    ("provider origin raises", case("provider", tm("get_origin_fqdn", ["raise", "QorError"]))),
    ("provider no redirect global", case("provider", top("delete_globals", ["redirect"]))),
    ("provider no request global", case("provider", top("delete_globals", ["request"]))),
    # refresh, nobody signed in
    ("refresh anonymous", case("refresh", tm("parse_refresh_token", ["ret", pair(s(""), ["none"])]))),
    ("refresh anonymous no query", case("refresh", tm("parse_refresh_token", ["ret", pair(["none"], s("t"))]), query="")),
    ("refresh anonymous next_point", case("refresh", tm("parse_refresh_token", ["ret", pair(["int", 0], s("t"))]),
                                          query="next=page&next_point=x")),
    ("refresh anonymous repeated", case("refresh", tm("parse_refresh_token", ["ret", pair(s(""), s("t"))]),
                                        query="a=1&next=&a=2&next=page&%C3%A9=%F0%9F%98%80")),
    ("refresh anonymous falsy user", case("refresh", tm("parse_refresh_token", ["ret", pair(["falsy"], s("t"))]))),
    ("refresh anonymous len-zero user", case("refresh", tm("parse_refresh_token", ["ret", pair(["lenzero"], s("t"))]))),
    ("refresh user truth raises", case("refresh", tm("parse_refresh_token", ["ret", pair(["boolraise"], s("t"))]))),
    ("refresh anonymous url None", case("refresh", both(tm("parse_refresh_token", ["ret", pair(s(""), s("t"))]),
                                                        cfg("sso_provider_url", ["none"])))),
    ("refresh anonymous no json", case("refresh", both(tm("parse_refresh_token", ["ret", pair(s(""), s("t"))]),
                                                       top("delete_globals", ["json"])))),
    # refresh, parse results
    ("refresh result text of two", case("refresh", tm("parse_refresh_token", ["ret", s("ab")]))),
    ("refresh result three", case("refresh", tm("parse_refresh_token", ["ret", pair(s("a"), s("b"), s("c"))]))),
    ("refresh result one", case("refresh", tm("parse_refresh_token", ["ret", pair(s("a"))]))),
    ("refresh result iterator of three", case("refresh", tm("parse_refresh_token", ["ret", ["iter", [s("a"), s("b"), s("c")]]]))),
    ("refresh result fails on third draw", case("refresh", tm("parse_refresh_token", ["ret", ["iter", [s("a"), s("b")], "KeyError"]]))),
    ("refresh result stops early", case("refresh", tm("parse_refresh_token", ["ret", ["iter", [s("a")], "StopIteration"]]))),
    ("refresh result non-iterable", case("refresh", tm("parse_refresh_token", ["ret", ["noniter"]]))),
    ("refresh result iter raises", case("refresh", tm("parse_refresh_token", ["ret", ["iterraise"]]))),
    ("refresh result dict of two", case("refresh", tm("parse_refresh_token", ["ret", ["dictsub", [[s("k"), s("v")], [s("l"), s("w")]]]]))),
    ("refresh parse raises", case("refresh", tm("parse_refresh_token", ["raise", "HostileBase"]))),
    ("refresh parse missing", case("refresh", tm("parse_refresh_token", None))),
    # refresh, g
    ("refresh fake g", case("refresh", top("g", ""))),
    ("refresh g refuses user_id", case("refresh", top("g", "user_id"))),
    ("refresh g refuses token_info", case("refresh", top("g", "token_info"))),
    ("refresh g refuses user_info", case("refresh", top("g", "user_info"))),
    ("refresh no g global", case("refresh", top("delete_globals", ["g"]))),
    # refresh, signed in
    ("refresh signed in", case("refresh")),
    ("refresh signed in empty next", case("refresh", query="next=&q=1")),
    ("refresh signed in no next", case("refresh", query="next_point=1&endpoint=2")),
    ("refresh signed in endpoint value", case("refresh", query="next=page&endpoint=x")),
    ("refresh signed in next_point value", case("refresh", query="next=page&next_point=x")),
    ("refresh signed in rule variable", case("refresh", query="next=item&item_id=5&_anchor=a%20b")),
    ("refresh signed in bad rule variable", case("refresh", query="next=item&item_id=x")),
    ("refresh signed in scheme without external", case("refresh", query="next=page&_scheme=https")),
    ("refresh signed in external", case("refresh", query="next=page&_external=1&_scheme=https")),
    ("refresh signed in unknown endpoint", case("refresh", query="next=nope")),
    ("refresh signed in blueprint-relative", case("refresh", query="next=.logout")),
    ("refresh signed in str-subclass user", case("refresh", tm("parse_refresh_token", ["ret", pair(["strsub", "carol"], s("t"))]))),
    ("refresh signed in truthy user", case("refresh", tm("parse_refresh_token", ["ret", pair(["truthy"], ["obj", "token_info", {}])]))),
    ("refresh load None", case("refresh", setter(lambda sc: sc["rm"][2], "load", ["ret", ["none"]]))),
    ("refresh load falsy role", case("refresh", setter(lambda sc: sc["rm"][2]["load"][1], 3, False))),
    ("refresh load raises", case("refresh", setter(lambda sc: sc["rm"][2], "load", ["raise", "RuntimeError"]))),
    ("refresh get_user_acl missing", case("refresh", setter(role_of, "get_user_acl", None))),
    ("refresh acl missing", case("refresh", setter(app_info_of, "acl", None))),
    ("refresh profile missing", case("refresh", setter(app_info_of, "user_profile", None))),
    ("refresh profile subclass", case("refresh", profile(["dictsub", [[s("a"), s("b")]]]))),
    ("refresh set_app_header_token raises", case("refresh", tm("set_app_header_token", ["raise", "KeyError"]))),
    ("refresh set_access_token raises", case("refresh", tm("set_access_token", ["raise", "KeyError"]))),
    ("refresh set_access_token uncallable", case("refresh", tm("set_access_token", ["uncallable"]))),
    ("refresh app_name subclass", case("refresh", cfg("app_name", ["strsub", "app"]))),
    ("refresh home None", case("refresh", cfg("home_path", ["none"]), query="")),
    ("refresh no url_for global", case("refresh", top("delete_globals", ["url_for"]))),
    ("refresh args list of pairs", case("refresh", top("request", fake_request(["list", [pair(s("next"), s("page")), pair(s("a"), s("1"))]])))),
    ("refresh args mapping", case("refresh", top("request", fake_request(["mapping", [[s("next"), s("page")], [s("a"), s("1")]]])))),
    ("refresh args dict subclass", case("refresh", top("request", fake_request(["dictsub", [[s("next"), s("page")]]])))),
    ("refresh args dict subclass with iter", case("refresh", top("request", fake_request(["dictsub", [[s("next"), s("page")]], True])))),
    ("refresh args non-iterable", case("refresh", top("request", fake_request(["noniter"])))),
    ("refresh args non-text key", case("refresh", top("request", fake_request(["dict", [[["int", 1], s("v")], [s("next"), s("")]]])))),
    # callback
    ("callback ok", case("callback")),
    ("callback ok no user manager", case("callback", user_manager=False)),
    ("callback missing user", case("callback", query="token=" + good_token())),
    ("callback empty token", case("callback", query="user=alice&token=")),
    ("callback form only", case("callback", both(req("method", "POST"), req("form", {"user": "alice", "token": good_token()})), query="")),
    ("callback post query", case("callback", req("method", "POST"))),
    ("callback repeated user", case("callback", query="user=alice&user=bob&token=" + good_token() + "&token=x")),
    ("callback upper token", case("callback", query="user=alice&token=" + good_token().upper())),
    ("callback braced token", case("callback", query="user=alice&token={%s}" % good_token())),
    ("callback urn token", case("callback", query="user=alice&token=urn:uuid:" + good_token())),
    ("callback 0x token", case("callback", query="user=alice&token=0x" + good_token().replace("-", "")[2:])),
    ("callback underscore token", case("callback", query="user=alice&token=%s_%s" % (good_token()[:4], good_token()[5:]))),
    ("callback spaced token", case("callback", query="user=alice&token=%%20%s%%20" % good_token().replace("-", "")[1:-1])),
    ("callback short token", case("callback", query="user=alice&token=" + good_token()[:-1])),
    ("callback z token", case("callback", query="user=alice&token=" + good_token()[:-1] + "z")),
    ("callback age equal", case("callback", query="user=alice&token=" + good_token(120 * TICKS))),
    ("callback age above", case("callback", query="user=alice&token=" + good_token(120 * TICKS + 1))),
    ("callback age negative", case("callback", query="user=alice&token=" + good_token(-TICKS))),
    ("callback version 4", case("callback", query="user=alice&token=" + good_token(0, 4))),
    ("callback life 0", case("callback", cfg("token_life", ["int", 0]))),
    ("callback life 0 aged", case("callback", cfg("token_life", ["int", 0]), query="user=alice&token=" + good_token(1))),
    ("callback life None", case("callback", cfg("token_life", ["none"]))),
    ("callback life text", case("callback", cfg("token_life", s("120")))),
    ("callback life float", case("callback", cfg("token_life", ["float", 0.5]), query="user=alice&token=" + good_token(TICKS // 2))),
    ("callback life cmp true", case("callback", cfg("token_life", ["cmp", ["bool", True]]))),
    ("callback life cmp raising truth", case("callback", cfg("token_life", ["cmp", ["boolraise"]]))),
    ("callback life cmp falsy", case("callback", cfg("token_life", ["cmp", ["falsy"]]))),
    ("callback UUID raises AttributeError", case("callback", uuid_member("UUID", ["raise", "AttributeError"]))),
    ("callback UUID raises UnicodeDecodeError", case("callback", uuid_member("UUID", ["raise", "UnicodeDecodeError"]))),
    ("callback UUID raises KeyError", case("callback", uuid_member("UUID", ["raise", "KeyError"]))),
    ("callback UUID raises StopIteration", case("callback", uuid_member("UUID", ["raise", "StopIteration"]))),
    ("callback UUID missing", case("callback", uuid_member("UUID", None))),
    ("callback uuid1 missing", case("callback", uuid_member("uuid1", None))),
    ("callback clock None", case("callback", uuid_member("uuid1", ["uuid", "clock", ["none"]]))),
    ("callback token time None", case("callback", uuid_member("UUID", ["uuid", "parse", ["none"]]))),
    ("callback no uuid global", case("callback", top("delete_globals", ["uuid"]))),
    ("callback role None", case("callback", setter(lambda sc: sc["rm"][2], "load", ["ret", ["none"]]))),
    ("callback role falsy", case("callback", setter(lambda sc: sc["rm"][2]["load"][1], 3, False))),
    ("callback role truth raises", case("callback", setter(lambda sc: sc["rm"][2]["load"][1], 3, "raise"))),
    ("callback user manager falsy", case("callback", top("um", ["falsy"]))),
    ("callback user manager len zero", case("callback", top("um", ["lenzero"]))),
    ("callback user manager truth raises", case("callback", top("um", ["boolraise"]))),
    ("callback user None", case("callback", setter(lambda sc: sc["um"][2], "load", ["ret", ["none"]]))),
    ("callback user falsy", case("callback", setter(user_of, 3, False))),
    ("callback user truth raises", case("callback", setter(user_of, 3, "raise"))),
    ("callback no display items", case("callback", items())),
    ("callback five display items", case("callback", items(*[pair(s("k%d" % i), s("v")) for i in range(5)]))),
    ("callback repeated display key", case("callback", items(pair(s("email"), s("1")), pair(s("phone"), s("2")), pair(s("email"), s("3"))))),
    ("callback display item of one", case("callback", items(pair(s("email"))))),
    ("callback display item of three", case("callback", items(pair(s("email"), s("a"), s("b"))))),
    ("callback display item text", case("callback", items(s("ab")))),
    ("callback display item non-iterable", case("callback", items(["noniter"]))),
    ("callback display item iterator", case("callback", items(["iter", [s("email"), s("x")]]))),
    ("callback unhashable key in list", case("callback", items(pair(["list", []], s("v"))))),
    ("callback unhashable key in set", case("callback", both(fields(["set", [s("email")]]), items(pair(["list", []], s("v")))))),
    ("callback hash-raising key", case("callback", both(fields(["set", [s("email")]]), items(pair(["hashraise"], s("v")))))),
    ("callback eq-raising key", case("callback", items(pair(["eqraise"], s("v"))))),
    ("callback eq-raising key in dict", case("callback", both(fields(["dict", [[s("email"), s("y")]]]), items(pair(["eqraise"], s("v")))))),
    ("callback fields text", case("callback", fields(s("email name")))),
    ("callback fields container", case("callback", fields(["container", [s("email"), s("dept")]]))),
    ("callback fields truthy answer", case("callback", fields(["container", [], ["truthy"]]))),
    ("callback fields raising answer", case("callback", fields(["container", [], ["boolraise"]]))),
    ("callback fields raising", case("callback", fields(["container", [], "raise"]))),
    ("callback fields None", case("callback", fields(["none"]))),
    ("callback fields missing", case("callback", setter(role_of, "user_fields", None))),
    ("callback fields missing no items", case("callback", both(setter(role_of, "user_fields", None), items()))),
    ("callback display iterator fails", case("callback", setter(display_of, "items", ["ret", ["iter", [pair(s("email"), s("x"))], "RuntimeError"]]))),
    ("callback display items non-iterable", case("callback", setter(display_of, "items", ["ret", ["noniter"]]))),
    ("callback display dict", case("callback", setter(lambda sc: user_of(sc)[2], "get_display_data",
                                                      ["ret", ["dict", [[s("email"), s("d@x")], [s("zip"), s("1")]]]]))),
    ("callback display None", case("callback", setter(lambda sc: user_of(sc)[2], "get_display_data", ["ret", ["none"]]))),
    ("callback profile list of pairs", case("callback", profile(["list", [pair(s("name"), s("P"))]]))),
    ("callback profile mapping", case("callback", profile(["mapping", [[s("name"), s("P")]]]))),
    ("callback profile dict subclass", case("callback", profile(["dictsub", [[s("name"), s("P")]]]))),
    ("callback profile dict subclass with iter", case("callback", profile(["dictsub", [[s("name"), s("P")]], True]))),
    ("callback profile None", case("callback", profile(["none"]))),
    ("callback profile None no user manager", case("callback", profile(["none"]), user_manager=False)),
    ("callback profile raising", case("callback", setter(app_info_of, "user_profile", ["attrraise", "KeyError"]))),
    ("callback acl missing", case("callback", setter(app_info_of, "acl", None))),
    ("callback get_user_acl None", case("callback", setter(role_of, "get_user_acl", ["ret", ["none"]]))),
    ("callback active_root_header_token raises", case("callback", tm("active_root_header_token", ["raise", "ValueError"]))),
    ("callback set_refresh_token raises", case("callback", tm("set_refresh_token", ["raise", "ValueError"]))),
    ("callback set_refresh_token missing", case("callback", tm("set_refresh_token", None))),
    ("callback other response returned", case("callback", tm("set_access_token", ["mark", ["obj", "other_response", {}]]))),
    ("callback home None", case("callback", cfg("home_path", ["none"]))),
    ("callback home subclass", case("callback", cfg("home_path", ["strsub", "/s"]))),
    ("callback refresh_path object", case("callback", cfg("refresh_path", ["obj", "refresh_path", {}]))),
    ("callback no redirect global", case("callback", top("delete_globals", ["redirect"]))),
    ("callback args mapping", case("callback", top("request", fake_request(["mapping", [[s("user"), s("alice")], [s("token"), s(good_token())]]])))),
    ("callback args dict with object user", case("callback", top("request", fake_request(["dict", [[s("user"), ["truthy"]], [s("token"), ["falsy"]]]])))),
    ("callback args dict with bytes token", case("callback", top("request", fake_request(["dict", [[s("user"), s("a")], [s("token"), ["bytes", good_token()]]]])))),
    ("callback args dict with int token", case("callback", top("request", fake_request(["dict", [[s("user"), s("a")], [s("token"), ["int", 5]]]])))),
    # collaborators that remove a module global while they run: when is each global read?
    ("provider origin deletes redirect", case("provider", tm("get_origin_fqdn", ["delete", "redirect", ["ret", s("o")]]))),
    ("refresh anonymous origin deletes redirect", case("refresh", both(
        tm("parse_refresh_token", ["ret", pair(s(""), s("t"))]),
        tm("get_origin_fqdn", ["delete", "redirect", ["ret", s("o")]])))),
    ("refresh parse deletes g", case("refresh", tm("parse_refresh_token", ["delete", "g", ["ret", pair(s("a"), s("t"))]]))),
    ("refresh load deletes g", case("refresh", setter(lambda sc: sc["rm"][2], "load",
                                                      ["delete", "g", base("refresh")["rm"][2]["load"]]))),
    ("refresh load deletes redirect", case("refresh", setter(lambda sc: sc["rm"][2], "load",
                                                             ["delete", "redirect", base("refresh")["rm"][2]["load"]]))),
    ("refresh set_app_header_token deletes g", case("refresh", tm("set_app_header_token", ["delete", "g", ["mark", ["none"]]]))),
    ("callback load deletes redirect", case("callback", setter(lambda sc: sc["rm"][2], "load",
                                                               ["delete", "redirect", base("callback")["rm"][2]["load"]]))),
    ("callback UUID deletes uuid", case("callback", uuid_member("UUID", ["delete", "uuid", ["uuid", "parse", None]]))),
    ("callback uuid1 deletes uuid", case("callback", uuid_member("uuid1", ["delete", "uuid", ["uuid", "clock", ["int", CLOCK]]]))),
    ("debug parse deletes jsonify", case("debug", tm("parse_refresh_signal", ["delete", "jsonify", ["ret", pair(s("u"), s("r"))]]))),
    ("debug origin deletes jsonify", case("debug", tm("get_origin_fqdn", ["delete", "jsonify", ["ret", s("o")]]))),
    ("debug origin deletes request", case("debug", tm("get_origin_fqdn", ["delete", "request", ["ret", s("o")]]))),
    ("debug root domain deletes request", case("debug", tm("get_root_domain", ["delete", "request", ["ret", s("d")]]))),
    ("logout remove deletes redirect", case("logout", tm("remove_all_tokens", ["delete", "redirect", ["mark", ["none"]]]))),
    # collaborators that change what the module is working on
    ("callback fields empty the display items", case("callback", both(
        fields(["container", [], ["clear", "items"]]),
        setter(display_of, "items", ["ret", ["named", "items", ["list", [pair(s("email"), s("x")), pair(s("name"), s("y")),
                                                                        pair(s("phone"), s("z"))]]]])))),
    ("callback fields empty the profile", case("callback", both(
        fields(["container", [], ["clear", "profile"]]),
        profile(["named", "profile", ["dict", [[s("name"), s("P")]]]])))),
    ("callback fresh profile", case("callback", setter(app_info_of, "user_profile", ["fresh", ["dict", [[s("n"), s("1")]]]]))),
    ("callback fresh fields", case("callback", setter(role_of, "user_fields", ["fresh", ["list", [s("email")]]]))),
    ("callback fresh acl", case("callback", setter(app_info_of, "acl", ["fresh", ["dict", []]]))),
    ("refresh fresh profile", case("refresh", setter(app_info_of, "user_profile", ["fresh", ["dict", [[s("n"), s("1")]]]]))),
    ("callback display generator", case("callback", setter(display_of, "items", ["ret", ["gen", [pair(s("email"), s("x"))]]]))),
    ("refresh result generator", case("refresh", tm("parse_refresh_token", ["ret", ["gen", [s("a"), s("b")]]]))),
    ("refresh result generator of three", case("refresh", tm("parse_refresh_token", ["ret", ["gen", [s("a"), s("b"), s("c")]]]))),
    ("debug result generator", case("debug", tm("parse_access_token", ["ret", ["gen", [s("a"), s("b"), s("c"), s("d")]]]))),
    ("logout token manager None", case("logout", top("tm", ["none"]))),
    ("provider token manager None", case("provider", top("tm", ["none"]))),
    # logout
    ("logout", case("logout", query="next=page")),
    ("logout head", case("logout", req("method", "HEAD"))),
    ("logout post", case("logout", req("method", "POST"))),
    ("logout options", case("logout", req("method", "OPTIONS"))),
    ("logout remove raises", case("logout", tm("remove_all_tokens", ["raise", "RuntimeError"]))),
    ("logout remove missing", case("logout", tm("remove_all_tokens", None))),
    ("logout other response", case("logout", tm("remove_all_tokens", ["mark", ["obj", "other_response", {}]]))),
    ("logout home subclass", case("logout", cfg("home_path", ["strsub", "/s", "weird"]))),
    ("logout home int", case("logout", cfg("home_path", ["int", 3]))),
    ("logout no redirect global", case("logout", top("delete_globals", ["redirect"]))),
    # debug
    ("debug ok", case("debug")),
    ("debug no cookies no forwarded host", case("debug", both(req("cookies", []), req("headers", [])))),
    ("debug no host", case("debug", both(req("headers", [("X-Extra", "1"), ("X-Extra", "2")]), top("drop_host", True)))),
    ("debug host override", case("debug", req("headers", [("Host", "other.example:8080")]))),
    ("debug access five", case("debug", tm("parse_access_token", ["ret", pair(*[s("x")] * 5)]))),
    ("debug access three", case("debug", tm("parse_access_token", ["ret", pair(*[s("x")] * 3)]))),
    ("debug access list", case("debug", tm("parse_access_token", ["ret", ["list", [s("a"), s("b"), s("c"), s("d")]]]))),
    ("debug access iterator fails", case("debug", tm("parse_access_token", ["ret", ["iter", [s("a"), s("b")], "KeyError"]]))),
    ("debug access stops early", case("debug", tm("parse_access_token", ["ret", ["iter", [s("a"), s("b")], "StopIteration"]]))),
    ("debug signal one", case("debug", tm("parse_refresh_signal", ["ret", pair(s("x"))]))),
    ("debug refresh text", case("debug", tm("parse_refresh_token", ["ret", s("ab")]))),
    ("debug root domain raises", case("debug", tm("get_root_domain", ["raise", "KeyError"]))),
    ("debug root domain unrenderable", case("debug", tm("get_root_domain", ["ret", ["set", []]]))),
    ("debug origin raises", case("debug", tm("get_origin_fqdn", ["raise", "KeyError"]))),
    ("debug origin object", case("debug", tm("get_origin_fqdn", ["ret", ["truthy"]]))),
    ("debug name list", case("debug", tm("ACCESS_TOKEN_NAME", ["val", ["list", []]]))),
    ("debug name None", case("debug", tm("APP_HEADER_TOKEN_NAME", ["val", ["none"]]))),
    ("debug name subclass", case("debug", tm("REFRESH_SIGNAL_NAME", ["val", ["strsub", "refresh_signal"]]))),
    ("debug name missing", case("debug", tm("ROOT_HEADER_TOKEN_NAME", None))),
    ("debug name raising", case("debug", tm("REFRESH_TOKEN_NAME", ["attrraise", "RuntimeError"]))),
    ("debug url subclass", case("debug", cfg("sso_provider_url", ["strsub", "http://s"]))),
    ("debug headers list of pairs", case("debug", top("request", fake_request(headers=["list", [pair(s("Host"), s("h"))]])))),
    ("debug headers mapping", case("debug", top("request", fake_request(headers=["mapping", [[s("Host"), s("h")], [s("X-Forwarded-Host"), s("p")]]])))),
    ("debug headers dict subclass", case("debug", top("request", fake_request(headers=["dictsub", [[s("Host"), s("h")]]])))),
    ("debug headers non-iterable", case("debug", top("request", fake_request(headers=["noniter"])))),
    ("debug cookies mapping", case("debug", top("request", fake_request(cookies=["mapping", [[s("access_token"), s("c")]]])))),
    ("debug no jsonify global", case("debug", top("delete_globals", ["jsonify"]))),
]
