"""Tests of kavil_annex.serialization."""
