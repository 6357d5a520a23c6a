// The main page's root. The connection screen and the main layout mount here.
export function App() {
  return <div className="app" />;
}
