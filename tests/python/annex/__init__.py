"""Tests of kavil_annex."""
