"""Finding the library and checking the record declarations against it."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

import pytest

import ovra_tcp_client
from ovra_tcp_client import _native


def record_like(base, change):
    """A copy of a record declaration with its field list changed."""
    return type("Wrong" + base.__name__, (ctypes.Structure,), {"_fields_": change(list(base._fields_))})


def swap(fields, first, second):
    names = [name for name, _ in fields]
    i, j = names.index(first), names.index(second)
    fields[i], fields[j] = fields[j], fields[i]
    return fields


@pytest.mark.parametrize(
    "record, message",
    [
        (
            dict(stats=record_like(_native.StatsRecord, lambda f: [x for x in f if x[0] != "last_receive_unix_ns"])),
            "StatsRecord is declared with 136 bytes",
        ),
        (
            dict(endpoint=record_like(_native.EndpointRecord, lambda f: f + [("extra", ctypes.c_uint64)])),
            "EndpointRecord is declared with 48 bytes",
        ),
        (
            dict(config=record_like(_native.ConfigRecord, lambda f: swap(f, "connect_timeout_ms", "poll_interval_ms"))),
            "WrongConfigRecord.connect_timeout_ms reads 50",
        ),
    ],
)
def test_a_wrong_record_declaration_is_an_import_error(record, message):
    with pytest.raises(ImportError, match=message):
        _native.check_records(_native.library, **record)


def test_another_abi_version_is_an_import_error():
    class OtherAbi:
        @staticmethod
        def ovra_client_get_abi_version():
            return 2

    with pytest.raises(ImportError, match="ABI version 2; this package needs 1"):
        _native.check_records(OtherAbi())


def test_no_loadable_library_lists_every_path_tried(tmp_path):
    not_a_library = tmp_path / "libovra_tcp_client.so.1"
    not_a_library.write_bytes(b"not a shared library")
    missing = tmp_path / "missing" / "libovra_tcp_client.so.1"
    with pytest.raises(ImportError) as error:
        _native.load_library([str(missing), str(not_a_library), "libovra_tcp_client_absent.so.1"])
    text = str(error.value)
    assert f"{missing} (no such file)" in text
    assert str(not_a_library) in text and "libovra_tcp_client_absent.so.1" in text
    assert _native.LIBRARY_ENVIRONMENT_VARIABLE in text


@pytest.mark.skipif(os.environ.get("OVRA_TEST_INSTALLED_WHEEL") != "1", reason="only for an installed wheel")
def test_the_installed_wheel_loads_the_library_it_bundles():
    package = Path(ovra_tcp_client.__file__).resolve().parent
    assert "site-packages" in package.parts
    assert Path(_native.library._name).resolve().parent == package
    assert _native.batch_helper is not None
    assert Path(_native.batch_helper._name).resolve().parent == package
    assert (package / "py.typed").exists()
