"""Every native loop over user data lets signals in, as the Python it stands for does.

A loop whose items come from C alone (itertools.repeat) runs no Python code between its
iterations, so nothing else would ever run a signal handler: Ctrl-C could not stop it. Each case
below is such a never-ending loop in one of the modules; a signal handled as Ctrl-C is must stop
it with KeyboardInterrupt. The cases run in a child
interpreter whose address space is capped (except under ASan), so a loop that ignores the
signal ends the run with a timeout or a MemoryError instead of exhausting the machine.
"""

import subprocess
import sys
import textwrap

SETUP = """
import ast, functools, itertools, os, resource, signal, types

if "asan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

# A timer's signal, handled as Ctrl-C's SIGINT is: it raises KeyboardInterrupt. (A thread could
# not simulate Ctrl-C: a loop that never lets go of the interpreter never lets it run.)
signal.signal(signal.SIGALRM, signal.default_int_handler)

def run(name, call):
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        call()
        print(name, "returned")
    except KeyboardInterrupt:
        print(name, "interrupted", flush=True)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)

# C callables only, for the calls each iteration makes.
always = lambda value: itertools.repeat(value).__next__
endless = lambda item: functools.partial(itertools.repeat, item)

class Root:
    \"\"\"A directory stand-in: `root / name` lists the endless entries of `entry`.\"\"\"
    def __init__(self, entry):
        self.entry = entry
    def __truediv__(self, name):
        return types.SimpleNamespace(exists=always(True), is_dir=always(True),
                                     iterdir=endless(self.entry))
"""

CASES = {
    "validate_options, list mode": """
        from velkor_models.classes.builder.validators.choice_checks import validate_options
        class Endless(list):
            __iter__ = endless("a")
        run(name, lambda: validate_options(Endless(), ["a"]))
    """,
    "emit_literal_tree, list": """
        from velkor_models.classes.builder.ast_generator.helpers import emit_literal_tree as m
        class Endless(list):
            __iter__ = endless({})
        run(name, lambda: m.emit_literal_tree(Endless()))
    """,
    "emit_literal_tree, mapping": """
        from velkor_models.classes.builder.ast_generator.helpers import emit_literal_tree as m
        # Node classes of C alone: no Python code runs per entry.
        m.ast = types.SimpleNamespace(Dict=ast.Dict, List=ast.List, Constant=ast.Constant)
        class Endless(dict):
            items = endless(("k", 1))
        run(name, lambda: m.emit_literal_tree(Endless()))
    """,
    "emit_checker_def, options": """
        from velkor_models.classes.builder.ast_generator.helpers.emit_checker_def import (
            emit_checker_def,
        )
        run(name, lambda: emit_checker_def("p", "v", None, None, itertools.repeat(1)))
    """,
    "CustomCodeAst.ast, statements": """
        from velkor_models.classes.builder.ast_generator.records import CustomCodeAst
        record = CustomCodeAst(custom_code="")
        record.__dict__["ast_module"] = types.SimpleNamespace(body=itertools.repeat(ast.Pass()))
        run(name, lambda: record.ast)
    """,
    "AstModelForge._set_union_mode, union members": """
        from velkor_models.classes.builder.ast_generator.model_forge import AstModelForge
        members = ast.Tuple(elts=itertools.repeat(ast.Name(id="A")))
        union = ast.Subscript(value=ast.Name(id="Union"), slice=members)
        node = ast.AnnAssign(target=ast.Name(id="x"), annotation=union, simple=1)
        run(name, lambda: AstModelForge._set_union_mode(None, node))
    """,
    "AstModelForge.add_class_custom_code, imports": """
        import velkor_models.classes.builder.ast_generator.model_forge as m
        m.CustomCodeAst = lambda custom_code: types.SimpleNamespace(
            ast_imports=itertools.repeat(ast.Import(names=[])), ast=[]
        )
        forge = types.SimpleNamespace(
            _ast_dependency_generator=types.SimpleNamespace(add_ast_import_node=id)
        )
        run(name, lambda: m.AstModelForge.add_class_custom_code(forge, ""))
    """,
    "CliConfigLoader.iter_json_files": """
        from velkor_models.schemas.loaders.schema_dir_reader import CliConfigLoader
        config_dir = types.SimpleNamespace(
            exists=always(True), iterdir=endless(types.SimpleNamespace(is_dir=bool))
        )
        run(name, lambda: next(CliConfigLoader(config_dir).iter_json_files()))
    """,
    "CliConfigLoader.iter_configs": """
        from velkor_models.schemas.loaders.schema_dir_reader import CliConfigLoader
        loader = CliConfigLoader(None)
        loader.iter_json_files = endless("")
        loader.is_schema_file = bool
        run(name, lambda: next(loader.iter_configs()))
    """,
    "ChoiceSetReader.iter_json_files": """
        from velkor_models.schemas.loaders.choice_set_reader import ChoiceSetReader
        reader = ChoiceSetReader(Root(types.SimpleNamespace(is_file=bool)))
        run(name, lambda: next(reader.iter_json_files()))
    """,
    "ChoiceSetReader.iter_options": """
        from velkor_models.schemas.loaders.choice_set_reader import ChoiceSetReader
        reader = ChoiceSetReader(None)
        reader.iter_json_files = endless("")
        reader.read_options_from_file = str  # each file holds no option set
        run(name, lambda: next(reader.iter_options()))
    """,
    "AssetDirReader.iter_static": """
        from velkor_models.schemas.loaders.asset_dir_reader import AssetDirReader
        reader = AssetDirReader(Root(types.SimpleNamespace(is_file=bool)))
        run(name, lambda: next(reader.iter_static()))
    """,
}


def test_ctrl_c_stops_every_native_loop_over_endless_input():
    script = textwrap.dedent(SETUP) + "".join(
        f"\nname = {name!r}\n" + textwrap.dedent(code) for name, code in CASES.items()
    )
    try:
        result = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
        )
    except subprocess.TimeoutExpired as timeout:
        done = (timeout.stdout or b"").decode()
        raise AssertionError(f"a loop ignored Ctrl-C; stopped so far:\n{done}") from None
    assert result.returncode == 0, result.stdout + result.stderr[-3000:]
    assert result.stdout.splitlines() == [f"{name} interrupted" for name in CASES]
