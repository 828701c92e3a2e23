import { Component, type ErrorInfo, type ReactNode } from 'react';

/**
 * Last line of defence around a screen: a fault in one screen leaves the tab
 * bar working, and choosing a tab creates the screen afresh.
 */
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('[vantelui] screen failed:', error, info.componentStack);
  }

  render() {
    if (this.state.failed) return <p className="screen-failed">—</p>;
    return this.props.children;
  }
}
