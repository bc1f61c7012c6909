"""Tests of kavil_persist."""
