"""Tests of kavil_annex.error."""
