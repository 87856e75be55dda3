"""The Python package qel, built through CMake: the extension module of the build and the
package files of crates/qel-python/python."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(qel VERSION ([0-9.]+)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


class CMakeBuild(build_ext):
    """Configures the libraries and the module alone, for this interpreter, and copies the
    module into the package."""

    def build_extension(self, ext: Extension) -> None:
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DQEL_PYTHON={sys.executable}", f"-DPython3_EXECUTABLE={sys.executable}",
            "-DQEL_BUILD_PYTHON=ON", "-DQEL_PYTHON_NO_INSTALL=ON",
            "-DQEL_BUILD_TESTS=OFF", "-DQEL_BUILD_BENCHMARKS=OFF", "-DQEL_BUILD_SELFCHECK=OFF",
            "-DQEL_BUILD_QELPKG=OFF", "-DQEL_INSTALL=OFF",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "qel_python_module",
                        "-j", jobs], check=True)
        built = build / "crates" / "qel-python" / "python" / "qel"
        module = next(built.glob("_qel*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, target)


setup(
    name="qel",
    version=project_version(),
    description="Packages, tile programs and simulated runs of qel21 applications",
    packages=["qel"],
    package_dir={"": "crates/qel-python/python"},
    package_data={"qel": ["py.typed", "__init__.pyi"]},
    ext_modules=[Extension("qel._qel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
