import { Component, type ReactNode } from 'react';

// Catches a view that throws while drawing.
export class ErrorScreen extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error) {
    console.error(error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="boot">
        <div className="boot-title">Wendle</div>
        <div className="boot-line wide">
          This screen couldn't be drawn. If Wendle on your Mac or this app has an update waiting, installing it usually fixes this.
        </div>
        <button className="link" onClick={() => window.location.reload()}>Reload</button>
        <div className="boot-error">{String(error?.message ?? error)}</div>
      </div>
    );
  }
}
