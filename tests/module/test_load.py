"""What loading `sso` does: its imports, its namespace, and how a failed load unwinds.

Each test runs in a fresh interpreter, since a module loads once per process.
"""

import pytest

from tests.support import FLASK_NAMES, NAMES

from .conftest import STDLIB_IMPORTS, copy_extension, write_tree

INTERPRETER_ATTRIBUTES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]

# (module, from-list) of the eleven import statements, in order.
IMPORTS = [
    ["uuid", None],
    ["json", None],
    ["base64", None],
    ["urllib.parse", ["urlparse"]],
    ["typing", ["Type"]],
    ["datetime", ["datetime"]],
    ["flask", FLASK_NAMES],
    ["qor_engine", ["QorError", "Acl"]],
    ["qor_token_flask", ["FlaskToken"]],
    ["qor_engine_rest", ["RestEngine"]],
    ["qor_user", ["User", "UserRoles", "RoleMatrix"]],
]

# A stand-in `qor_user` with the three names, for packages that add behaviour of their own.
QOR_USER_CLASSES = """
class User: pass
class UserRoles: pass
class RoleMatrix: pass
"""

# Records every call of `__import__` made by the module body (its globals are the caller's).
IMPORT_RECORDER = """
import builtins
_real_import = builtins.__import__
sso_calls = []

def recording_import(*args, **kwargs):
    if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "sso":
        entry = {"args": args, "kwargs": kwargs, "error": None}
        sso_calls.append(entry)
        try:
            return _real_import(*args, **kwargs)
        except BaseException as exc:
            entry["error"] = exc
            raise
    return _real_import(*args, **kwargs)

builtins.__import__ = recording_import
"""


def test_namespace_after_load(run_python):
    result = run_python(
        """
        import sso
        import types
        import uuid, json, base64, urllib.parse, typing, datetime
        import flask, qor_engine, qor_token_flask, qor_engine_rest, qor_user

        sources = {
            "uuid": uuid, "json": json, "base64": base64, "urlparse": urllib.parse.urlparse,
            "Type": typing.Type, "datetime": datetime.datetime,
            "QorError": qor_engine.QorError, "Acl": qor_engine.Acl,
            "FlaskToken": qor_token_flask.FlaskToken, "RestEngine": qor_engine_rest.RestEngine,
            "User": qor_user.User, "UserRoles": qor_user.UserRoles,
            "RoleMatrix": qor_user.RoleMatrix,
        }
        for name in ["Blueprint", "Response", "request", "g", "jsonify", "url_for", "redirect",
                     "render_template", "make_response", "abort"]:
            sources[name] = getattr(flask, name)
        emit({
            "names": list(vars(sso)),
            "doc": sso.__doc__,
            "name": sso.__name__,
            "keys": [key for key, value in _sys.modules.items() if value is sso],
            "not_the_source": [n for n, v in sources.items() if vars(sso)[n] is not v],
            "datetime_is_class": sso.datetime is datetime.datetime,
            # Module-level functions would be builtins bound to the module.
            "own_routines": [k for k, v in vars(sso).items()
                             if isinstance(v, types.BuiltinFunctionType) and v.__self__ is sso],
            "class_module": sso.QorSsoFlask.__module__,
        })
        """
    )
    names = result["names"]
    assert names[:5] == INTERPRETER_ATTRIBUTES
    assert names[5:29] == NAMES
    # The import system adds `__file__` once the entry has returned.
    assert names[29:] == ["__file__"]
    assert result["doc"] is None
    assert result["name"] == "sso" and result["keys"] == ["sso"]
    assert result["not_the_source"] == []
    assert result["datetime_is_class"] is True
    assert result["own_routines"] == []
    assert result["class_module"] == "sso"


def test_import_as_submodule_keeps_imports_absolute(run_python, tmp_path):
    site = tmp_path / "site"
    # Modules of the same names inside the package must not be picked up.
    shadows = ["uuid", "json", "typing", "datetime", "flask", "qor_engine", "qor_user"]
    write_tree(site, {"pkg/__init__.py": ""})
    write_tree(site, {"pkg/%s.py" % name: "SHADOW = True\n" for name in shadows})
    copy_extension(site / "pkg")
    result = run_python(
        """
        import pkg.sso
        import json, uuid, flask, qor_user
        module = pkg.sso
        func = vars(module.QorSsoFlask)["get_sso_blueprint"].__func__
        emit({
            "name": module.__name__,
            "keys": [key for key, value in _sys.modules.items() if value is module],
            "top_level_loaded": "sso" in _sys.modules,
            "attribute_of_package": getattr(pkg, "sso", None) is module,
            "shadows_loaded": sorted(k for k in _sys.modules
                                     if k.startswith("pkg.") and k != "pkg.sso"),
            "absolute": [module.json is json, module.uuid is uuid, module.g is flask.g,
                         module.User is qor_user.User],
            "class_module": module.QorSsoFlask.__module__,
            "func_module": func.__module__,
            "names": own_names(module),
        })
        """,
        front=[site],
    )
    assert result["name"] == "pkg.sso"
    assert result["keys"] == ["pkg.sso"]
    assert result["top_level_loaded"] is False
    assert result["attribute_of_package"] is True
    assert result["shadows_loaded"] == []
    assert result["absolute"] == [True, True, True, True]
    assert result["class_module"] == "pkg.sso" and result["func_module"] == "pkg.sso"
    assert result["names"] == NAMES


def test_builtins_import_is_called_for_each_statement(run_python):
    # The replacement answers every statement itself, so the module can only have
    # its globals from what `__import__` returned.
    result = run_python(
        """
        import builtins, types
        real_import, real_classmethod = builtins.__import__, builtins.classmethod
        events, calls = [], []

        class Marker:
            def __init__(self, label):
                self.label = label

        class FakeType:
            def __class_getitem__(cls, item):
                events.append(["Type", item.label])
                return Marker("Type[%s]" % item.label)

        def answer(hook, args, kwargs):
            calls.append((args, kwargs))
            events.append(["import", args[0], hook])
            name, fromlist = args[0], args[3]
            if fromlist is None:
                return Marker(name)
            return types.SimpleNamespace(
                **{n: FakeType if n == "Type" else Marker(n) for n in fromlist})

        def first_import(*args, **kwargs):
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "sso":
                if args[0] == "base64":
                    # From the next statement on, the new replacement must be used.
                    builtins.__import__ = second_import
                return answer("first", args, kwargs)
            return real_import(*args, **kwargs)

        def second_import(*args, **kwargs):
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "sso":
                return answer("second", args, kwargs)
            return real_import(*args, **kwargs)

        class RecordingClassmethod(real_classmethod):
            def __init__(self, func):
                events.append(["classmethod", func.__name__])
                super().__init__(func)

        builtins.__import__, builtins.classmethod = first_import, RecordingClassmethod
        try:
            import sso
        finally:
            builtins.__import__, builtins.classmethod = real_import, real_classmethod

        func = vars(sso.QorSsoFlask)["get_sso_blueprint"].__func__
        emit({
            "calls": [[a[0], a[1] is vars(sso), a[2], a[3], a[4], type(a[3]).__name__,
                       type(a[4]).__name__, len(a), k] for a, k in calls],
            "events": events,
            "bound": {n: (v.label if isinstance(v, Marker) else
                          "FakeType" if v is FakeType else repr(v))
                      for n, v in vars(sso).items() if n in BOUND_NAMES},
            "annotations": {n: (v.label if isinstance(v, Marker) else v.__name__)
                            for n, v in func.__annotations__.items()},
            "str_is_builtin": func.__annotations__["home_path"] is str,
            "decorated": type(vars(sso.QorSsoFlask)["get_sso_blueprint"]).__name__,
            "imported": [m for m in IMPORTED_MODULES if m in _sys.modules],
        })
        """.replace("BOUND_NAMES", repr(NAMES[:-1])).replace(
            "IMPORTED_MODULES", repr([m for m, _ in IMPORTS])
        )
    )
    assert [[c[0], c[3]] for c in result["calls"]] == IMPORTS
    for call in result["calls"]:
        _, is_globals, locals_, fromlist, level, fromlist_type, level_type, count, kwargs = call
        assert (is_globals, locals_, level, level_type) == (True, None, 0, "int")
        assert (count, kwargs) == (5, {})
        assert fromlist_type == ("NoneType" if fromlist is None else "tuple")
    expected_bound = {n: n for n in NAMES[:-1]}
    expected_bound.update(uuid="uuid", json="json", base64="base64", Type="FakeType")
    assert result["bound"] == expected_bound
    assert result["events"] == (
        [["import", m, "first" if i < 3 else "second"] for i, (m, _) in enumerate(IMPORTS)]
        + [["Type", "FlaskToken"], ["Type", "UserRoles"], ["Type", "RoleMatrix"], ["Type", "User"]]
        + [["classmethod", "get_sso_blueprint"]]
    )
    assert result["annotations"] == {
        "home_path": "str",
        "token_manager": "Type[FlaskToken]",
        "refresh_path": "str",
        "role_manager": "Type[UserRoles]",
        "matrix_manager": "Type[RoleMatrix]",
        "user_manager": "Type[User]",
        "app_name": "str",
        "sso_provider_url": "str",
        "token_life": "int",
        "debug": "bool",
    }
    assert result["str_is_builtin"] is True
    assert result["decorated"] == "RecordingClassmethod"
    # Nothing was imported behind `__import__`'s back.
    assert result["imported"] == []


def test_load_without_flask_fails_and_can_be_retried(run_python, tmp_path):
    front = tmp_path / "ext"
    copy_extension(front)
    result = run_python(
        IMPORT_RECORDER,
        """
        before = [m for m in STDLIB_IMPORTS if m in _sys.modules]
        saved = list(_sys.path)
        # Without site-packages flask cannot be found; the copy of the extension can.
        _sys.path[:] = [p for p in saved if "site-packages" not in p]
        try:
            import sso
        except BaseException as exc:
            failure = exc
        try:
            import flask
        except BaseException as exc:
            direct = exc
        after_failure = {
            "sso_loaded": "sso" in _sys.modules,
            "still_imported": [m for m in STDLIB_IMPORTS if m in _sys.modules],
            "siblings_imported": [m for m in _sys.modules if m.startswith("qor_")],
            "statements": [c["args"][0] for c in sso_calls],
            "same_exception": failure is sso_calls[-1]["error"],
            "failure": describe(failure),
            "direct": describe(direct),
            "failure_name": getattr(failure, "name", None),
        }
        del sso_calls[:]
        _sys.path[:] = saved
        import sso
        emit({
            "before": before,
            "after_failure": after_failure,
            "retry_statements": len(sso_calls),
            "retry_names": own_names(sso),
            "retry_file": sso.__file__,
        })
        """.replace("STDLIB_IMPORTS", repr(STDLIB_IMPORTS)),
        front=[front],
    )
    assert result["before"] == []
    failed = result["after_failure"]
    assert failed["failure"] == ["ModuleNotFoundError", "No module named 'flask'"]
    assert failed["failure"] == failed["direct"]
    assert failed["failure_name"] == "flask"
    assert failed["same_exception"] is True
    assert failed["sso_loaded"] is False
    assert failed["still_imported"] == STDLIB_IMPORTS
    assert failed["statements"] == [m for m, _ in IMPORTS[:7]]
    assert failed["siblings_imported"] == []
    # The entry runs again, in full.
    assert result["retry_statements"] == 11
    assert result["retry_names"] == NAMES
    assert result["retry_file"].startswith(str(front))


def test_sibling_lacking_a_name(run_python, tmp_path):
    site = tmp_path / "site"
    write_tree(site, {"qor_user/__init__.py": "class User: pass\nclass UserRoles: pass\n"})
    result = run_python(
        IMPORT_RECORDER,
        """
        try:
            import sso
        except BaseException as exc:
            failure = exc
        try:
            from qor_user import RoleMatrix
        except BaseException as exc:
            direct = exc
        import qor_user
        abandoned = sso_calls[-1]["args"][1]
        emit({
            "failure": describe(failure),
            "direct": describe(direct),
            "details": [[failure.name, direct.name], [failure.path, direct.path]],
            # The failing name is fetched after `__import__` has returned.
            "import_error": sso_calls[-1]["error"] and describe(sso_calls[-1]["error"]),
            "sso_loaded": "sso" in _sys.modules,
            "abandoned_names": [k for k in abandoned if not k.startswith("__")],
            "abandoned_values": [abandoned.get("User") is qor_user.User,
                                 abandoned.get("UserRoles") is qor_user.UserRoles],
        })
        """,
        front=[site],
    )
    assert result["failure"][0] == "ImportError"
    assert result["failure"] == result["direct"]
    assert result["failure"][1].startswith("cannot import name 'RoleMatrix' from 'qor_user'")
    assert result["details"][0] == ["qor_user", "qor_user"]
    assert result["details"][1][0] == result["details"][1][1]
    assert result["import_error"] is None
    assert result["sso_loaded"] is False
    assert result["abandoned_names"] == NAMES[:22]
    assert result["abandoned_values"] == [True, True]


def test_from_import_binds_each_name_as_it_is_fetched(run_python, tmp_path):
    # `qor_user` hands out its names through a module `__getattr__` that notes what
    # `sso` holds at each fetch; `RoleMatrix` exists only as an entry "qor_user.RoleMatrix"
    # of sys.modules, which `from ... import` falls back to.
    site = tmp_path / "site"
    write_tree(
        site,
        {
            "qor_user.py": """
            import sys

            fetches = []

            class _User: pass
            class _UserRoles: pass
            class RoleMatrixEntry: pass

            sys.modules["qor_user.RoleMatrix"] = RoleMatrixEntry

            def __getattr__(name):
                if name in ("User", "UserRoles", "RoleMatrix"):
                    loading = vars(sys.modules["sso"])
                    fetches.append([name, [n for n in ("User", "UserRoles", "RoleMatrix")
                                           if n in loading]])
                if name == "User":
                    return _User
                if name == "UserRoles":
                    return _UserRoles
                raise AttributeError(name)
            """
        },
    )
    result = run_python(
        """
        import sso
        import qor_user
        during_load = list(qor_user.fetches)
        from qor_user import RoleMatrix
        emit({
            "fetches": during_load,
            "role_matrix": [sso.RoleMatrix is qor_user.RoleMatrixEntry,
                            RoleMatrix is qor_user.RoleMatrixEntry],
            "user": sso.User is qor_user._User,
            "names": own_names(sso),
        })
        """,
        front=[site],
    )
    assert result["fetches"] == [
        ["User", []],
        ["UserRoles", ["User"]],
        ["RoleMatrix", ["User", "UserRoles"]],
    ]
    assert result["role_matrix"] == [True, True]
    assert result["user"] is True
    assert result["names"] == NAMES


def test_package_importing_sso_during_load_gets_the_incomplete_module(run_python, tmp_path):
    site = tmp_path / "site"
    write_tree(
        site,
        {
            "qor_user/__init__.py": (
            """
            import builtins, sys
            import sso

            builtins.seen = {
                "module": sso,
                "same_as_entry": sys.modules.get("sso") is sso,
                "names": [k for k in vars(sso) if not k.startswith("__")],
            }
            try:
                from sso import QorSsoFlask
            except ImportError as exc:
                builtins.seen["from_import"] = [type(exc).__name__, str(exc)]
            """,
            QOR_USER_CLASSES,
            )
        },
    )
    result = run_python(
        """
        import builtins
        import sso
        seen = builtins.seen
        emit({
            "same_as_loaded": seen.pop("module") is sso,
            "seen": seen,
            "names": own_names(sso),
        })
        """,
        front=[site],
    )
    assert result["same_as_loaded"] is True
    assert result["seen"]["same_as_entry"] is True
    assert result["seen"]["names"] == NAMES[:20]
    kind, message = result["seen"]["from_import"]
    assert kind == "ImportError"
    assert message.startswith("cannot import name 'QorSsoFlask' from 'sso'")
    assert result["names"] == NAMES


def test_class_takes_the_module_name_at_class_creation(run_python, tmp_path):
    # The last import renames the loading module; the class is made after it.
    site = tmp_path / "site"
    write_tree(
        site,
        {
            "qor_user/__init__.py": (
                'import sys\nsys.modules["sso"].__name__ = "renamed"\n',
                QOR_USER_CLASSES,
            )
        },
    )
    result = run_python(
        """
        import sso
        func = vars(sso.QorSsoFlask)["get_sso_blueprint"].__func__
        emit([sso.QorSsoFlask.__module__, func.__module__])
        """,
        front=[site],
    )
    assert result == ["renamed", "renamed"]


# What a failing `qor_user` does to the loading module before it raises, and which of
# the keys "sso" and "other" are left in sys.modules afterwards.
TAMPERING = {
    "nothing": ("", []),
    "removes the entry": ('del sys.modules["sso"]', []),
    "replaces the entry": ('sys.modules["sso"] = object()', []),
    # The entry named by the namespace's `__name__` is the one taken out.
    "renames the module": (
        'sys.modules["sso"].__name__ = "other"; sys.modules["other"] = object()',
        ["sso"],
    ),
    "deletes __name__": ('del vars(sys.modules["sso"])["__name__"]', ["sso"]),
}


@pytest.mark.parametrize("action", list(TAMPERING))
def test_failed_load_raises_the_original_exception(run_python, tmp_path, action):
    code, left = TAMPERING[action]
    site = tmp_path / "site"
    write_tree(
        site,
        {
            "qor_user/__init__.py": "import builtins, sys\n"
            + code
            + "\nbuiltins.boom = LookupError('qor_user failed')\nraise builtins.boom\n"
        },
    )
    result = run_python(
        """
        import builtins
        try:
            import sso
        except BaseException as exc:
            failure = exc
        emit({
            "same": failure is builtins.boom,
            "context": repr(failure.__context__),
            "cause": repr(failure.__cause__),
            "left": [k for k in ("sso", "other") if k in _sys.modules],
        })
        """,
        front=[site],
    )
    assert result == {"same": True, "context": "None", "cause": "None", "left": left}


def test_reimport_after_removal_copies_the_first_load(run_python):
    result = run_python(
        IMPORT_RECORDER,
        """
        import sso as first
        first_statements = len(sso_calls)
        del _sys.modules["sso"]
        import sso as second
        emit({
            "statements": [first_statements, len(sso_calls) - first_statements],
            "new_object": second is not first,
            "same_values": [vars(second)[n] is vars(first)[n] for n in own_names(first)],
            "names": own_names(second),
        })
        """
    )
    assert result["statements"] == [11, 0]
    assert result["new_object"] is True
    assert all(result["same_values"])
    assert result["names"] == NAMES
