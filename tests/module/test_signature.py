"""The class `QorSsoFlask` and the function behind its class method, as tools see them.

A Python class written the same way serves as the reference wherever the
interpreter's own rendering (signatures, help text, namespace order) is compared.
"""

import copy
import functools
import inspect
import pydoc
import re
import typing
import weakref
from typing import Type

import pytest

import qor_token_flask
import qor_user
import sso

from tests.support import PARAMETERS
from qor_token_flask import FlaskToken
from qor_user import RoleMatrix, User, UserRoles


def layout(lines):
    """A docstring from (leading blanks, text) lines joined by line feeds."""
    return "\n".join(" " * blanks + text for blanks, text in lines)


CLASS_DOC = layout(
    [
        (0, "QOR Login SSO Module for Flask"),
        (0, ""),
        (4, "Logged in status:"),
        (8, "* all user related information was retrieved by cookies."),
        (8, "* g.user_id: User Mail Address"),
        (8, "* g.user_info: A dictionary holds the user related information"),
        (8, "* g.acl: A dictionary holds the User's permissions for all requested applications."),
        (4, ""),
    ]
)

FACTORY_DOC = layout(
    [
        (0, "Get SSO Management Blueprint"),
        (0, ""),
        (8, "Args:"),
        (12, 'home_path: homepage path of flask, like "/"'),
        (12, "token_manager: Token Management Class, should be a subclass of FlaskToken"),
        (12, "refresh_path: From which path could the access token be refreshed"),
        (12, "role_manager: Role Management"),
        (12, "matrix_manager: Role Matrix Management, will be used for permission detail"),
        (
            12,
            "user_manager: User Management, only need to be assigned if want to get user's "
            "other information",
        ),
        (12, "app_name: The profile of which app should be retrieved"),
        (12, "sso_provider_url: The QOR sso provider location"),
        (12, "token_life: SSO token will expire in specified seconds"),
        (12, "debug: Generate debug page: Weather the program should generate a debug endpoint"),
        (0, ""),
        (8, "Returns:"),
        (12, "Flask blueprint"),
        (8, ""),
    ]
)


# The reference is compiled from source with the two texts as its docstrings,
# so that it has what this interpreter's compiler makes of them.
REFERENCE_SOURCE = f'''
class QorSsoFlask:
    """{CLASS_DOC}"""

    @classmethod
    def get_sso_blueprint(
        cls,
        /,
        home_path: str,
        token_manager: Type[FlaskToken],
        refresh_path: str,
        role_manager: Type[UserRoles],
        matrix_manager: Type[RoleMatrix],
        user_manager: Type[User] = None,
        app_name: str = "",
        sso_provider_url: str = "",
        token_life: int = 120,
        debug: bool = False,
    ):
        """{FACTORY_DOC}"""
'''
_reference_namespace = {
    "__name__": __name__,
    "Type": Type,
    "FlaskToken": FlaskToken,
    "UserRoles": UserRoles,
    "RoleMatrix": RoleMatrix,
    "User": User,
}
exec(compile(REFERENCE_SOURCE, __file__, "exec"), _reference_namespace)
QorSsoFlask = _reference_namespace["QorSsoFlask"]
REFERENCE = QorSsoFlask.__dict__["get_sso_blueprint"].__func__

NATIVE_CLASS = sso.QorSsoFlask
NATIVE = NATIVE_CLASS.__dict__["get_sso_blueprint"].__func__


def test_docstring_texts():
    # The expected texts themselves, against their stated sizes.
    assert (len(CLASS_DOC), CLASS_DOC.count("\n")) == (324, 7)
    assert (len(FACTORY_DOC), FACTORY_DOC.count("\n")) == (842, 16)
    # As the interpreter stores them: as written up to 3.12, dedented from 3.13 on.
    assert NATIVE_CLASS.__doc__ == QorSsoFlask.__doc__
    assert NATIVE.__doc__ == REFERENCE.__doc__
    assert NATIVE_CLASS.get_sso_blueprint.__doc__ == REFERENCE.__doc__


def test_class_object():
    assert (NATIVE_CLASS.__name__, NATIVE_CLASS.__qualname__) == ("QorSsoFlask", "QorSsoFlask")
    assert NATIVE_CLASS.__module__ == "sso"
    assert type(NATIVE_CLASS) is type
    assert NATIVE_CLASS.__bases__ == (object,)
    assert NATIVE_CLASS.__init__ is object.__init__
    namespace = vars(NATIVE_CLASS)
    # The entries of a class statement on this interpreter (3.13 adds
    # __firstlineno__ and __static_attributes__), in its order.
    reference = vars(QorSsoFlask)
    assert list(namespace) == list(reference)
    assert [n for n in namespace if n not in ("__firstlineno__", "__static_attributes__")] == [
        "__module__",
        "__doc__",
        "get_sso_blueprint",
        "__dict__",
        "__weakref__",
    ]
    assert "__annotations__" not in namespace
    if "__static_attributes__" in reference:
        assert namespace["__static_attributes__"] == reference["__static_attributes__"] == ()
    if "__firstlineno__" in reference:
        assert type(namespace["__firstlineno__"]) is int
    assert type(namespace["get_sso_blueprint"]) is classmethod


@pytest.mark.parametrize(
    "attribute, expected",
    [
        ("__name__", "get_sso_blueprint"),
        ("__qualname__", "QorSsoFlask.get_sso_blueprint"),
        ("__module__", "sso"),
        ("__defaults__", (None, "", "", 120, False)),
        ("__kwdefaults__", None),
        ("__closure__", None),
    ],
)
def test_function_attribute(attribute, expected):
    value = getattr(NATIVE, attribute)
    assert value == expected
    # 120 and False must not be any equal value (False == 0, 120 == 120.0).
    assert type(value) is type(expected)
    if isinstance(expected, tuple):
        assert [type(v) for v in value] == [type(v) for v in expected]


def test_function_globals_are_the_module_dictionary():
    assert NATIVE.__globals__ is vars(sso)


def test_annotations():
    annotations = NATIVE.__annotations__
    assert type(annotations) is dict
    assert list(annotations) == PARAMETERS
    assert annotations == REFERENCE.__annotations__
    for name in ["home_path", "refresh_path", "app_name", "sso_provider_url"]:
        assert annotations[name] is str
    assert annotations["token_life"] is int and annotations["debug"] is bool
    assert annotations["token_manager"] == typing.Type[qor_token_flask.FlaskToken]
    # Subscripted with the very classes that the load imported.
    assert [annotations[n].__args__[0] for n in PARAMETERS[1:6] if n != "refresh_path"] == [
        sso.FlaskToken,
        sso.UserRoles,
        sso.RoleMatrix,
        sso.User,
    ]
    assert annotations["role_manager"] == typing.Type[qor_user.UserRoles]


def test_signature_of_function_and_class_method():
    signature = inspect.signature(NATIVE)
    assert signature == inspect.signature(REFERENCE)
    first = next(iter(signature.parameters.values()))
    assert (first.name, first.kind) == ("cls", inspect.Parameter.POSITIONAL_ONLY)

    bound = inspect.signature(NATIVE_CLASS.get_sso_blueprint)
    assert bound == inspect.signature(QorSsoFlask.get_sso_blueprint)
    assert list(bound.parameters) == PARAMETERS
    assert {p.kind for p in bound.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert bound.return_annotation is inspect.Signature.empty
    assert str(bound) == (
        "(home_path: str, token_manager: Type[qor_token_flask.FlaskToken], refresh_path: str, "
        "role_manager: Type[qor_user.UserRoles], matrix_manager: Type[qor_user.RoleMatrix], "
        "user_manager: Type[qor_user.User] = None, app_name: str = '', sso_provider_url: str = '', "
        "token_life: int = 120, debug: bool = False)"
    )


def help_text(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


def test_help_renders_like_a_python_class():
    native = help_text(NATIVE_CLASS).splitlines()
    reference = help_text(QorSsoFlask).splitlines()
    # Only the title, which names the defining module, differs.
    assert native[0] == "Python Library Documentation: class QorSsoFlask in module sso"
    assert native[1:] == reference[1:]
    # The whole signature is shown, on one line or (3.13) one parameter a line.
    shown = "\n".join(native)
    assert " |  get_sso_blueprint(" in shown
    for parameter in inspect.signature(NATIVE_CLASS.get_sso_blueprint).parameters.values():
        assert str(parameter) in shown


def test_help_on_the_module_lists_only_the_class():
    text = help_text(sso)
    sections = [line for line in text.splitlines()[1:] if line and not line.startswith(" ")]
    assert sections == ["NAME", "CLASSES", "DATA", "FILE"]
    classes = text.split("\nCLASSES\n", 1)[1].split("\nDATA\n", 1)[0]
    assert [line.strip() for line in classes.splitlines()[:2]] == ["builtins.object", "QorSsoFlask"]
    assert [line for line in classes.splitlines() if line.startswith("    class ")] == [
        "    class QorSsoFlask(builtins.object)"
    ]


def test_repr_is_function_style():
    address = re.compile(r" at 0x[0-9a-f]+>$")
    assert address.sub(">", repr(NATIVE)) == "<function QorSsoFlask.get_sso_blueprint>"
    assert repr(NATIVE_CLASS.get_sso_blueprint) == (
        "<bound method QorSsoFlask.get_sso_blueprint of <class 'sso.QorSsoFlask'>>"
    )


def test_functools_wraps():
    @functools.wraps(NATIVE)
    def wrapper(*args, **kwargs):
        return NATIVE(*args, **kwargs)

    assert wrapper.__wrapped__ is NATIVE
    for name in ["__module__", "__name__", "__qualname__", "__doc__", "__annotations__"]:
        assert getattr(wrapper, name) == getattr(NATIVE, name), name
    assert inspect.signature(wrapper) == inspect.signature(NATIVE)

    @functools.wraps(NATIVE_CLASS.get_sso_blueprint)
    def method_wrapper(*args, **kwargs):
        pass

    assert method_wrapper.__qualname__ == "QorSsoFlask.get_sso_blueprint"
    assert inspect.signature(method_wrapper) == inspect.signature(NATIVE_CLASS.get_sso_blueprint)


def test_copies_are_the_function_itself():
    assert copy.copy(NATIVE) is NATIVE
    assert copy.deepcopy({"factory": NATIVE})["factory"] is NATIVE


def test_attributes_can_be_set():
    assert vars(NATIVE) == {}
    NATIVE.marker = "set by a test"
    try:
        assert vars(NATIVE) == {"marker": "set by a test"}
        # A bound method reads through to its function.
        assert NATIVE_CLASS.get_sso_blueprint.marker == "set by a test"
    finally:
        del NATIVE.marker
    assert not hasattr(NATIVE, "marker")


def test_weak_references():
    assert weakref.ref(NATIVE)() is NATIVE
    assert weakref.ref(NATIVE_CLASS)() is NATIVE_CLASS


class Derived(sso.QorSsoFlask):
    pass


@pytest.mark.parametrize(
    "owner, expected",
    [
        (NATIVE_CLASS, NATIVE_CLASS),
        (Derived, Derived),
        (NATIVE_CLASS(), NATIVE_CLASS),
        (Derived(), Derived),
    ],
    ids=["class", "subclass", "instance", "subclass instance"],
)
def test_class_method_binds_the_class(owner, expected):
    method = owner.get_sso_blueprint
    assert method.__self__ is expected
    assert method.__func__ is NATIVE
