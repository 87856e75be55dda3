"""The README's Python session runs as it stands."""

import os
import pathlib
import re


def test_the_readme_session_runs() -> None:
    readme = pathlib.Path(os.environ.get("QEL_SOURCE_DIR", pathlib.Path(__file__).parents[3]))
    text = (readme / "README.md").read_text()
    section = text.split("## From Python", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert blocks, "the README's From Python section has a python block"
    exec(compile(blocks[0], "README.md", "exec"), {})
