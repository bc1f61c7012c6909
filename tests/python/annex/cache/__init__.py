"""Tests of kavil_annex.cache."""
