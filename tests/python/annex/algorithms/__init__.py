"""Tests of kavil_annex.algorithms."""
