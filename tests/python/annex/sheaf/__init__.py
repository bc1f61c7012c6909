"""Tests of kavil_annex.sheaf and its nested submodules."""
