"""The documentation runs: every ```python block of README.md and docs/*.md is
executed on its own, in a fresh interpreter and a fresh scratch folder, so a
block that stops working, or that leans on a name or a file an earlier block
made, fails here.  The demo's picture is drawn with matplotlib's
non-interactive Agg backend, and every repository path and link the pages
quote must exist."""
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest


def repository_root():
    """The folder holding README.md and CMakeLists.txt above this file."""
    here = pathlib.Path(__file__).resolve().parent
    for folder in [here, *here.parents]:
        if (folder / "README.md").is_file() and (folder / "CMakeLists.txt").is_file():
            return folder
    raise RuntimeError("no repository root above " + str(here))


ROOT = repository_root()
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
PAGE_IDS = [str(p.relative_to(ROOT)) for p in PAGES]

FENCE = re.compile(r"^```(\S*)\s*$")


def python_blocks(page):
    """(first line number, source) of each ```python block, in page order."""
    blocks, start, lines = [], None, []
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), start=1):
        fence = FENCE.match(line)
        if start is None:
            if fence and fence.group(1) == "python":
                start, lines = number + 1, []
        elif fence and fence.group(1) == "":
            blocks.append((start, "\n".join(lines) + "\n"))
            start = None
        else:
            lines.append(line)
    assert start is None, f"{page.name}: the block opened at line {start - 1} is never closed"
    return blocks


# Runs the one block it reads from standard input, compiled with the page's
# name and padded to its line, so a traceback points at the line of the page
# that failed.
RUNNER = """
import json, sys
block = json.load(sys.stdin)
exec(compile("\\n" * (block["line"] - 1) + block["source"], block["path"], "exec"), {"__name__": "__main__"})
"""


BLOCKS = [(page, line, source) for page in PAGES for line, source in python_blocks(page)]
BLOCK_IDS = [f"{page.relative_to(ROOT)}:{line}" for page, line, _ in BLOCKS]


@pytest.mark.parametrize("page, line, source", BLOCKS, ids=BLOCK_IDS)
def test_python_block_runs_on_its_own(page, line, source, tmp_path):
    """A fresh interpreter per block: nothing an earlier block imported,
    defined or wrote is there, so every block carries its own imports."""
    # A scratch folder as working directory: examples write files (a.npy).
    # Agg whatever the environment says, so nothing opens a window.
    env = dict(os.environ, MPLBACKEND="Agg")
    run = subprocess.run(
        [sys.executable, "-c", RUNNER],
        input=json.dumps({"path": str(page.relative_to(ROOT)), "line": line, "source": source}),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-4000:]


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_code_fences_are_python_or_plain(page):
    """A block marked `py` or `Python` would silently escape the run above."""
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), start=1):
        fence = FENCE.match(line)
        if fence and fence.group(1):
            assert fence.group(1) in ("python", "text", "cpp", "sh"), f"{page.name}:{number}: {line}"


def test_the_readme_and_the_pages_hold_examples():
    counts = {page.name: len(python_blocks(page)) for page in PAGES}
    assert counts["README.md"] >= 3, counts
    assert sum(counts.values()) >= 20, counts


# Repository paths quoted in backticks: a top-level folder and what follows,
# or a top-level file.  Placeholders (<area>), patterns (*) and the build
# tree are not paths to check.
TOP_FOLDERS = ("src", "include", "bindings", "tests", "bench", "examples", "tools", "cmake", "docs")
TOP_FILES = ("CMakeLists.txt", "Makefile", "pyproject.toml", "README.md")
QUOTED = re.compile(r"`([^`\s]+)`")
LINK = re.compile(r"\]\(([^)\s#]+)(?:#[^)]*)?\)")


def quoted_paths(page):
    for token in QUOTED.findall(page.read_text(encoding="utf-8")):
        token = token.split(":")[0]  # src/x.cpp:12
        if any(c in token for c in "<>*{}$"):
            continue
        first = token.split("/")[0]
        if (first in TOP_FOLDERS and "/" in token) or token in TOP_FILES or re.fullmatch(r"requirements[-\w]*\.txt", token):
            yield token


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_quoted_repository_paths_exist(page):
    missing = sorted({p for p in quoted_paths(page) if not (ROOT / p).exists()})
    assert not missing, f"{page.name} quotes paths that do not exist: {missing}"


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_relative_links_and_pictures_exist(page):
    targets = [t for t in LINK.findall(page.read_text(encoding="utf-8")) if "://" not in t]
    missing = sorted({t for t in targets if not (page.parent / t).exists()})
    assert not missing, f"{page.name} links to files that do not exist: {missing}"


def test_the_map_quotes_paths():
    """The architecture page is a map: it must keep naming real files."""
    assert len(set(quoted_paths(ROOT / "docs" / "architecture.md"))) >= 40


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_demo_picture_is_drawn(tmp_path):
    """The plotting code of `make demo`, on the demo's own results, with Agg."""
    if importlib.util.find_spec("matplotlib") is None:
        if os.environ.get("CI"):
            pytest.fail("matplotlib is missing: make test installs examples/requirements.txt")
        pytest.skip("matplotlib is not installed (make test installs it)")
    picture = load_example("demo_picture")
    path = tmp_path / "demo.png"
    demo = load_example("demo")
    picture.draw(demo.picture_results(demo.clouds(np.random.default_rng(7))), path)
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert (width, height) == picture.PIXELS
