"""Object defaults read as the call that makes them in help() and __doc__, not as an object address."""
import types

import pytest

import kavil_annex
import kavil_geom
import kavil_persist

# (callable, argument, its class's qualified name, the default's text)
OBJECT_DEFAULTS = [
    (kavil_persist.compute_persistence, "options", "kavil_persist.PersistenceOptions", "PersistenceOptions()"),
    (kavil_persist.compute_persistence_ph4, "options", "kavil_persist.PersistenceOptions", "PersistenceOptions()"),
    (kavil_persist.compute_persistence_ph5, "options", "kavil_persist.PersistenceOptions", "PersistenceOptions()"),
    (kavil_persist.compute_persistence_ph6, "options", "kavil_persist.PersistenceOptions", "PersistenceOptions()"),
    (kavil_persist.compute_persistence_cohomology, "options", "kavil_persist.PersistenceOptions",
     "PersistenceOptions()"),
    (kavil_persist.update_persistence, "options", "kavil_persist.PersistenceOptions", "PersistenceOptions()"),
    (kavil_persist.PH5PH6Engine.__init__, "config", "kavil_persist.PH5PH6Config", "PH5PH6Config()"),
    (kavil_geom.DistanceMatrixComputerF.__init__, "config", "kavil_geom.DistanceConfigDistanceMatrixComputerF",
     "DistanceConfigDistanceMatrixComputerF()"),
    (kavil_geom.DistanceMatrixComputerD.__init__, "config", "kavil_geom.DistanceConfigDistanceMatrixComputerD",
     "DistanceConfigDistanceMatrixComputerD()"),
    (kavil_geom.KNNComputerF.__init__, "config", "kavil_geom.KNNConfigKNNComputerF", "KNNConfigKNNComputerF()"),
    (kavil_geom.KNNComputerD.__init__, "config", "kavil_geom.KNNConfigKNNComputerD", "KNNConfigKNNComputerD()"),
    (kavil_geom.MapperAlgorithmF.__init__, "config", "kavil_geom.MapperConfigMapperAlgorithmF",
     "MapperConfigMapperAlgorithmF()"),
    (kavil_geom.MapperAlgorithmD.__init__, "config", "kavil_geom.MapperConfigMapperAlgorithmD",
     "MapperConfigMapperAlgorithmD()"),
    (kavil_geom.DiagramConv1DF.__init__, "config", "kavil_geom.DiagramConvConfigDiagramConv1DF",
     "DiagramConvConfigDiagramConv1DF()"),
    (kavil_geom.DiagramConv1DD.__init__, "config", "kavil_geom.DiagramConvConfigDiagramConv1DD",
     "DiagramConvConfigDiagramConv1DD()"),
    (kavil_annex.compression.PCACompression.__init__, "config", "kavil_annex.compression.CompressionConfig",
     "CompressionConfig()"),
    (kavil_annex.sheaf.SheafEngine.__init__, "config", "kavil_annex.sheaf.SheafConfig", "SheafConfig()"),
]


@pytest.mark.parametrize("function, argument, annotation, text", OBJECT_DEFAULTS,
                         ids=[row[0].__qualname__ for row in OBJECT_DEFAULTS])
def test_object_default_reads_as_its_constructor(function, argument, annotation, text):
    signature = function.__doc__.splitlines()[0]
    assert f"{argument}: {annotation} = {text})" in signature


def _docstrings(module):
    yield module.__name__, module.__doc__ or ""
    for name, value in vars(module).items():
        if isinstance(value, types.ModuleType):
            yield from _docstrings(value)
        elif isinstance(value, type):
            for attribute, member in vars(value).items():
                yield f"{module.__name__}.{name}.{attribute}", getattr(member, "__doc__", None) or ""
        elif callable(value):
            yield f"{module.__name__}.{name}", value.__doc__ or ""


def test_no_docstring_shows_an_object_address():
    shown = [where for module in (kavil_persist, kavil_geom, kavil_annex)
             for where, doc in _docstrings(module) if " object at 0x" in doc]
    assert shown == []
