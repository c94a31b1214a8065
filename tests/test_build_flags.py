"""What the build must guarantee about the compiled kernels."""
import platform
import re
import shutil
import subprocess

import pytest

import support_build

FUSED = re.compile(r"\bv?f(n)?m(add|sub)[0-9]*[ps][sd]\b")


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 object code")
@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")
def test_kernels_have_no_fused_multiply_add_where_the_target_has_one(support_modules):
    # Built with -march=haswell, which has FMA; contraction would change bits.
    obj = support_build.object_file(support_modules, "kernels_with_fma", "kernels_with_fma.cpp")
    assert obj is not None
    disassembly = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(obj)], capture_output=True, text=True,
                                 check=True).stdout
    assert "vmulsd" in disassembly or "vmulss" in disassembly  # the check reads AVX code at all
    assert not FUSED.findall(disassembly)
